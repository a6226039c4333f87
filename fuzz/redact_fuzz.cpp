// Redaction of free text, log lines and field sets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/redact/redact.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)redact::Text(text);
  (void)redact::LogLine(text);
  (void)redact::IsSecretKey(text);
  // Fields takes a parsed value rather than text, so only input that parses as JSON gets this far;
  // the calls above see every input.
  if (auto v = json::Parse(text)) (void)redact::Fields(*v);
  return 0;
}
