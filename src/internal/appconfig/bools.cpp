/*
 * Matches a text against fixed word lists and answers nothing when no word fits, so a caller can
 * tell an unreadable value from a stored false.
 */
#include "internal/appconfig/bools.h"

#include "base/strings.h"

namespace zentora::appconfig {

std::optional<bool> ParseLenientBool(std::string_view text) {
  auto v = strings::ToLower(strings::TrimSpace(text));
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// Compares exactly, so " true" and "tRUE" give nothing; trimming is left to the caller.
std::optional<bool> ParseStrictBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace zentora::appconfig
