// The JSON codec: parsing with its nesting limit and U+FFFD replacement, and
// decoding into a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "services/auth/profile.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (v) {
    // Whatever parsed must write out (strings are valid UTF-8 after the
    // replacement) and read back.
    if (!json::Parse(v->dump())) std::abort();
  }
  (void)json::Decode<auth::UserInfo>(text);
  return 0;
}
