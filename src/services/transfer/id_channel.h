// A bounded first-in-first-out channel of task IDs: senders either offer an
// ID without waiting or wait for room; receivers wait for an ID. Closing it
// wakes every waiter; a closed channel takes nothing and hands out nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zentora::transfer {

class TaskIDChannel {
 public:
  explicit TaskIDChannel(size_t capacity) : capacity_(capacity) {}

  // Puts the ID in when there is room; false when full or closed.
  bool TrySend(int64_t id) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(id);
    readable_.notify_one();
    return true;
  }

  // Waits for room; false when the channel closed first.
  bool Send(int64_t id) {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(id);
    readable_.notify_one();
    return true;
  }

  // Waits for an ID; nothing once the channel is closed.
  std::optional<int64_t> Receive() {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    int64_t id = items_.front();
    items_.pop_front();
    writable_.notify_one();
    return id;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<int64_t> items_;
  bool closed_ = false;
};

}  // namespace zentora::transfer
