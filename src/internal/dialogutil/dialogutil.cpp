#include "internal/dialogutil/dialogutil.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace zentora::dialogutil {

bool IsCancelled(std::string_view failure_text) {
  static constexpr std::array<std::string_view, 6> kMarkers{
      "cancelled by user",    "canceled by user",      "user cancelled",
      "user canceled",        "canceled by the user",  "cancelled by the user",
  };
  const std::string text = strings::ToLower(strings::TrimSpace(failure_text));
  if (text.empty()) return false;
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool IsCancelled(const Error& failure) { return IsCancelled(failure.Text()); }

}  // namespace zentora::dialogutil
