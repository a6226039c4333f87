// Deep links as the system hands them over (command line or second launch).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/app/deep_link.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app::CheckDeepLink(text);
  (void)app::ParseDeepLink(text);
  (void)app::DeepLinkFromArgs({"quorrel", std::string(text)});
  return 0;
}
