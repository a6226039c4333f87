// Telling a native dialog the user dismissed from one that failed.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zentora::dialogutil {

// Whether a failure's text, trimmed and lower-cased, says the user cancelled
// ("cancelled by user", "canceled by user", "user cancelled", "user canceled",
// "canceled by the user", "cancelled by the user"). The services that open a
// dialog answer such a failure with an empty result and no failure.
bool IsCancelled(std::string_view failure_text);
bool IsCancelled(const Error& failure);

// False for a success.
template <typename T>
bool IsCancelled(const Result<T>& result) {
  return !result.has_value() && IsCancelled(result.error());
}

}  // namespace zentora::dialogutil
