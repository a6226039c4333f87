// The stdio bridge: relays newline-delimited JSON-RPC from standard input to
// the running client's loopback endpoint, and each reply message as one
// line to standard output. Diagnostics go to standard error, each line
// beginning with "[zentora-mcp] ".
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/error.h"

namespace zentora::mcp {

inline constexpr size_t kMaxBridgeLine = 8 << 20;
inline constexpr size_t kMaxBridgeReply = 8 << 20;

// Runs until standard input ends (no error) or cannot be read ("读取 stdin
// 失败: ..."), or fails when no endpoint is found. The three descriptors
// stay open.
Result<void> RunStdioBridge(const Context& ctx, int in_fd, int out_fd, int err_fd);

}  // namespace zentora::mcp
