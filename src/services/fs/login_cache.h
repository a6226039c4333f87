// LoginCache: values looked up for one login token (a course's mount
// folder, an instance's SSH endpoint), kept until they expire or the login
// changes.
//
// A lookup reads the cache's generation with its miss; storing the value it
// then fetched checks that generation, so a login change in between (Clear)
// is never undone by a lookup that started before it.
//
// Every method is thread-safe; the lock is held only while the map is read
// or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "internal/apperr/apperr.h"

namespace zentora::fs {

using SystemTime = std::chrono::system_clock::time_point;

// A value looked up for one login, cached until it expires (a zero
// expiresAt means no expiry).
template <class T>
struct LoginCachedEntry {
  std::string owner;  // the login token it was looked up with
  T value;
  SystemTime expiresAt{};
};

// 1002 "登录状态已变化，请重试".
Error LoginChangedError();

template <class T>
class LoginCache {
 public:
  using Entry = LoginCachedEntry<T>;

  // The value cached for `key` under `login` when it has not expired at
  // `now` and is `usable`. `generation` gets the generation it was read
  // under, for Store.
  template <class Usable>
  std::optional<T> Fresh(int64_t key, const std::string& login, SystemTime now, Usable usable,
                         uint64_t& generation) const {
    std::lock_guard lock(mu_);
    generation = generation_;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto& e = it->second;
    if (e.owner != login || !usable(e.value) || (e.expiresAt != SystemTime{} && e.expiresAt <= now)) {
      return std::nullopt;
    }
    return e.value;
  }

  // How Store treats an entry already cached for the key.
  enum class Keep {
    kNewest,  // the stored entry replaces it
    kLonger,  // an entry of the same login that lives longer stays and is returned
  };

  // Caches `entry` for `key` and returns its value; LoginChangedError()
  // when the cache was cleared since `generation` was read.
  Result<T> Store(int64_t key, Entry entry, uint64_t generation, Keep keep = Keep::kNewest) {
    std::lock_guard lock(mu_);
    if (generation_ != generation) return Fail(LoginChangedError());
    if (keep == Keep::kLonger) {
      if (auto it = entries_.find(key); it != entries_.end()) {
        const auto& e = it->second;
        if (e.owner == entry.owner && e.expiresAt > entry.expiresAt) return e.value;
      }
    }
    T value = entry.value;
    entries_[key] = std::move(entry);
    return value;
  }

  // Drops every entry and raises the generation (the login changed).
  void Clear() {
    std::lock_guard lock(mu_);
    ++generation_;
    entries_.clear();
  }

  std::map<int64_t, Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;  // guards the next two
  std::map<int64_t, Entry> entries_;
  uint64_t generation_ = 0;
};

}  // namespace zentora::fs
