// The filter every successful tool result passes before it reaches an agent:
// one pass over the JSON bytes that drops each object member whose key is a
// secret key (redact::IsSecretKey on the decoded key), at any depth, and
// copies everything else. Whitespace outside strings is not copied.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::mcp {

// The filtered JSON, or an error whose text begins with "redact: ". The
// input is compact JSON from the client's own encoder; nesting costs one
// level of recursion per object or array that is copied, while the values
// of dropped members are skipped by counting brackets.
Result<std::string> FilterSecretKeys(std::string_view input);

}  // namespace zentora::mcp
