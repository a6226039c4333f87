#include "internal/dialogutil/dialogutil.h"

#include <array>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/strings.h"

namespace zentora::dialogutil {

bool IsCancelled(std::string_view failure_text) {
  static constexpr std::array<std::string_view, 6> kMarkers{
      "cancelled by user", "canceled by user",     "user cancelled",
      "user canceled",     "canceled by the user", "cancelled by the user",
  };
  const std::string text = strings::ToLower(strings::TrimSpace(failure_text));
  if (text.empty()) return false;
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool IsCancelled(const Error& failure) { return IsCancelled(failure.Text()); }

namespace {

constexpr size_t kMaxChosen = 4096;

struct ChosenPaths {
  std::mutex mu;
  std::set<std::string> held;
  std::deque<std::string> order;  // oldest first
};

ChosenPaths& Chosen() {
  static ChosenPaths chosen;
  return chosen;
}

// The absolute, lexically normal form of a path; empty for anything else.
std::string NormalForm(std::string_view raw) {
  std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return {};
  std::filesystem::path path{std::string(trimmed)};
  if (!path.is_absolute()) return {};
  return path.lexically_normal().string();
}

}  // namespace

void RecordUserChosen(const std::vector<std::string>& paths) {
  auto& chosen = Chosen();
  std::lock_guard lock(chosen.mu);
  for (const auto& raw : paths) {
    std::string path = NormalForm(raw);
    if (path.empty() || !chosen.held.insert(path).second) continue;
    chosen.order.push_back(std::move(path));
    if (chosen.order.size() > kMaxChosen) {
      chosen.held.erase(chosen.order.front());
      chosen.order.pop_front();
    }
  }
}

bool WasUserChosen(std::string_view raw) {
  // Only the very spelling that was recorded: a "sub/.." step would be
  // resolved by the system through whatever "sub" links to.
  std::string path = NormalForm(raw);
  if (path.empty() || path != strings::TrimSpace(raw)) return false;
  auto& chosen = Chosen();
  std::lock_guard lock(chosen.mu);
  return chosen.held.contains(path);
}

}  // namespace zentora::dialogutil
