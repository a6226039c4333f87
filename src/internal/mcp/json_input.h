// Parsing JSON that arrives from outside the process (agents, the local
// endpoint's peers): nesting is bounded before the parser sees the text, so
// no input can exhaust the stack of anything that walks the value later.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zentora::mcp {

inline constexpr int kMaxNesting = 512;

// Whether the text opens more than `limit` objects and arrays inside one
// another (brackets inside strings do not count). Linear, no recursion.
bool NestsDeeperThan(std::string_view text, int limit);

// json::Parse, refusing text nested deeper than kMaxNesting with
// "JSON nested deeper than 512 levels".
Result<json::Value> ParseInput(std::string_view text);

}  // namespace zentora::mcp
