// How stored setting texts read as booleans.
#pragma once

#include <optional>
#include <string_view>

namespace zentora::appconfig {

// The lenient reading of "setting." and "terminal." keys: trimmed and in any
// case, "1", "y", "yes", "on", "true" are true and "0", "n", "no", "off",
// "false" are false; anything else is no answer (the caller's default).
std::optional<bool> ParseLenientBool(std::string_view text);

// The strict reading of "mcp." keys: exactly "1", "t", "T", "true", "TRUE",
// "True" or "0", "f", "F", "false", "FALSE", "False".
std::optional<bool> ParseStrictBool(std::string_view text);

inline const char* BoolText(bool v) { return v ? "true" : "false"; }

}  // namespace zentora::appconfig
