// What the download and the upload of a file server share: the reply
// envelope, the rules that tell a caller's cancellation from a failure,
// progress arithmetic, and the checks both directions run first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "services/fs/fs_service.h"
#include "services/fs/transfer.h"
#include "services/fs/types.h"

namespace zentora::fs::transfer_steps {

using SteadyClock = std::chrono::steady_clock;

struct RemoteEnvelope {
  int64_t code = 0;
  std::string msg;
  ZJSON_FIELDS(RemoteEnvelope, code, msg)
};

// Whether the caller cancelled (a passed deadline is not a cancellation).
bool IsCancelled(const Context& ctx);

// A failure of a step before the bytes move (course lookup, grant): the
// cancellation when the caller cancelled, else the step's own error.
Error StepFailure(const Context& ctx, const Error& e);

// A whole number, not negative, blanks around it allowed.
std::optional<int64_t> ParseWhole(std::string_view s);

// Bytes per second between two reports, truncated; 0 when no time passed.
int64_t Speed(int64_t bytes, SteadyClock::duration elapsed);

// Reports to `reporter` when there is one.
void Report(ProgressReporter* reporter, int64_t bytes, int64_t speed);

// The line without slashes at its end.
std::string TrimmedLine(std::string_view line);

// What follows the last "/" of a path.
std::string LastElement(std::string_view path);

// A stream that moved no byte within the stall limit.
Error Stalled();

// What both transfer directions check first, in order: region and line, the
// scope, the remote path (mapped into a course's folder), the local path.
struct TransferTarget {
  std::string line;
  ScopeSelection scope;
  std::string remote;
  std::filesystem::path local;
};

Result<TransferTarget> resolveTransferTarget(const Context& ctx, FsService& svc, int64_t domain, std::string_view line,
                                             std::string_view remotePath, std::string_view localPath,
                                             std::string_view scopeType, int64_t teamID);

}  // namespace zentora::fs::transfer_steps
