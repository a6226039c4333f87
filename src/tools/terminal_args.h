// What the terminal tools take out of their arguments before a session is
// opened.
#pragma once

#include <cstdint>

#include "tools/tools.h"

namespace zentora::mcp {

struct TerminalSize {
  int64_t cols = 0;
  int64_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The size of a new terminal: 120 columns and 32 rows where a member is
// absent or not a number; a number given is passed on as it is.
TerminalSize OpenTerminalSize(const Args& args);

}  // namespace zentora::mcp
