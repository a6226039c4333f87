#include "internal/dialogutil/dialogutil.h"

#include <array>
#include <filesystem>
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

// The absolute, lexically normal form of a path; empty for anything else.
std::string NormalForm(std::string_view raw) {
  std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return {};
  std::filesystem::path path{std::string(trimmed)};
  if (!path.is_absolute()) return {};
  return path.lexically_normal().string();
}

}  // namespace

void UserChosenPaths::Record(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& raw : paths) {
    std::string path = NormalForm(raw);
    if (path.empty() || !held_.insert(path).second) continue;
    order_.push_back(std::move(path));
    if (order_.size() > kMaxChosen) {
      held_.erase(order_.front());
      order_.pop_front();
    }
  }
}

bool UserChosenPaths::WasChosen(std::string_view raw) const {
  // Only the very spelling that was recorded: a "sub/.." step would be
  // resolved by the system through whatever "sub" links to.
  std::string path = NormalForm(raw);
  if (path.empty() || path != strings::TrimSpace(raw)) return false;
  std::lock_guard lock(mu_);
  return held_.contains(path);
}

}  // namespace zentora::dialogutil
