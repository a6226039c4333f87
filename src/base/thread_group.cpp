/*
 * Keeps each running thread in a map until it is joined, with a list of the ids whose function has
 * returned. A thread adds its own id to that list as its last step, and Spawn, Reap and JoinAll
 * move thread objects out under the mutex and join them after releasing it.
 */
#include "base/thread_group.h"

#include <system_error>

namespace zentora {
namespace {

void JoinEach(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace

ThreadGroup::~ThreadGroup() { JoinAll(); }

Result<void> ThreadGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  Result<void> started = Ok();
  {
    std::lock_guard lock(state_->mu);
    finished = state_->TakeFinishedLocked();
    try {
      // The new thread reports its end under the lock held here, so it is in
      // the map by then.
      std::thread t([state = state_, fn = std::move(fn)]() mutable {
        fn();
        // Destroys what the function captured before the end is reported and while the lock is
        // free, so a captured destructor may use the group.
        fn = nullptr;
        std::lock_guard end(state->mu);
        // A thread JoinAll already took is not counted again.
        if (state->threads.contains(std::this_thread::get_id())) {
          state->finished.push_back(std::this_thread::get_id());
        }
      });
      auto id = t.get_id();
      state_->threads.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      started = Fail(Error::Text(e.what()));
    }
  }
  JoinEach(finished);
  return started;
}

void ThreadGroup::Reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state_->mu);
    finished = state_->TakeFinishedLocked();
  }
  JoinEach(finished);
}

void ThreadGroup::JoinAll() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, t] : state_->threads) all.push_back(std::move(t));
    state_->threads.clear();
    state_->finished.clear();
  }
  // Joined without the lock, because a running thread needs it to report its end; holding it here
  // would deadlock.
  JoinEach(all);
}

size_t ThreadGroup::Running() const {
  std::lock_guard lock(state_->mu);
  // Cannot underflow, since each finished id is still in the map.
  return state_->threads.size() - state_->finished.size();
}

std::vector<std::thread> ThreadGroup::State::TakeFinishedLocked() {
  std::vector<std::thread> out;
  for (auto id : finished) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    out.push_back(std::move(it->second));
    threads.erase(it);
  }
  finished.clear();
  return out;
}

}  // namespace zentora
