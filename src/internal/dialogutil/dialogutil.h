// Telling a native dialog the user dismissed from one that failed.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Paths the user handed to this process: chosen in one of its native file
// dialogs or dropped on its window. A service that reads a file the page
// names accepts only such a path, so the page cannot make it read any other
// file. Only absolute paths are kept, in their normal form; the oldest go
// once 4096 are held. A path is accepted only in that normal form. `main`
// owns one and hands it to the window's drop handler and to the services
// that open dialogs. Thread-safe.
class UserChosenPaths {
 public:
  void Record(const std::vector<std::string>& paths);
  bool WasChosen(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> held_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace zentora::dialogutil
