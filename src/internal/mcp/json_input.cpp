/*
 * Scans text once for bracket depth and hands it to the JSON parser only if the depth stays within
 * the limit.
 */
#include "internal/mcp/json_input.h"

namespace zentora::mcp {

bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 512, the 513th open bracket ends the scan.
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Result<json::Value> ParseInput(std::string_view text) {
  if (NestsDeeperThan(text, kMaxNesting)) {
    return Fail(Error::Text("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels"));
  }
  return json::Parse(text);
}

}  // namespace zentora::mcp
