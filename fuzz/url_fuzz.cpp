// URL and query parsing, and the escapes' round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = url::Parse(text)) (void)u->String();
  (void)url::ParseQuery(text);
  (void)url::EncodeQuery(url::ParseQueryLenient(text));
  (void)url::QueryUnescape(text);
  (void)url::PathUnescape(text);
  // Input is arbitrary bytes, so each escape must be lossless even for NUL or broken UTF-8.
  auto q = url::QueryUnescape(url::QueryEscape(text));
  // Failing to unescape the escaper's own output counts as a crash too; q is tested first because
  // *q needs a value.
  if (!q || *q != text) std::abort();
  auto p = url::PathUnescape(url::PathEscape(text));
  if (!p || *p != text) std::abort();
  return 0;
}
