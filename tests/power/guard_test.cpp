/*
 * Checks that a keep-awake guard turns repeated requests into single system calls and keeps its
 * state true to what the system accepted. The tests drive SetActive, whose result says whether the
 * state changed, and compare it with Active, the log entries and the counters of a fake holder.
 * That holder shares its counters with the test, which can also make its next call fail. Two tests
 * put a ThreadHolder in between to cover calls from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/recording_host.h"
#include "internal/power/guard.h"

namespace zentora::power {
namespace {

using testing::ScopedLogger;

// Counts the system calls and notes the threads they ran on.
class CountingHolder final : public Holder {
 public:
  // Kept outside the holder because the guard takes ownership of the holder itself; the shared
  // pointer lets the test go on reading the counters.
  struct State {
    std::mutex mu;
    int holds = 0;
    int releases = 0;
    bool fail_next_hold = false;
    bool fail_next_release = false;
    std::set<std::thread::id> threads;
  };
  explicit CountingHolder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<void> Hold() override {
    std::lock_guard lock(s_->mu);
    // Counted before the failure check, so holds is the number of attempts: one refusal and one
    // success make 2.
    ++s_->holds;
    s_->threads.insert(std::this_thread::get_id());
    // The exchange clears the flag as it reads it, so one setting fails one call and the retry
    // succeeds.
    if (std::exchange(s_->fail_next_hold, false)) return Fail(Error::Text("inhibit refused"));
    return Ok();
  }
  Result<void> Release() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
    s_->threads.insert(std::this_thread::get_id());
    if (std::exchange(s_->fail_next_release, false)) return Fail(Error::Text("release refused"));
    return Ok();
  }

 private:
  std::shared_ptr<State> s_;
};

TEST(KeepAwakeGuard, NewGuardIsInactiveAndReleaseCallsNothing) {
  auto state = std::make_shared<CountingHolder::State>();
  Guard guard(std::make_unique<CountingHolder>(state));
  EXPECT_FALSE(guard.Active());
  // Asking for the state the guard already has returns false without reaching the holder.
  EXPECT_FALSE(guard.SetActive(false));
  EXPECT_EQ(state->holds + state->releases, 0);
}

TEST(KeepAwakeGuard, OneSystemCallPerChangeAndLogEntries) {
  ScopedLogger log;
  auto state = std::make_shared<CountingHolder::State>();
  Guard guard(std::make_unique<CountingHolder>(state));
  EXPECT_TRUE(guard.SetActive(true));
  EXPECT_FALSE(guard.SetActive(true));
  EXPECT_TRUE(guard.Active());
  EXPECT_EQ(state->holds, 1);
  EXPECT_TRUE(guard.SetActive(false));
  EXPECT_FALSE(guard.SetActive(false));
  EXPECT_EQ(state->releases, 1);

  auto entries = log->entries();
  // Four SetActive calls, but two changes and so two entries; the repeats are silent.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "keep_awake_acquired");
  EXPECT_EQ(entries[0].level, logger::Level::kInfo);
  EXPECT_EQ(entries[1].message, "keep_awake_released");
}

TEST(KeepAwakeGuard, FailuresLeaveTheStateAndAreRetried) {
  ScopedLogger log;
  auto state = std::make_shared<CountingHolder::State>();
  Guard guard(std::make_unique<CountingHolder>(state));
  state->fail_next_hold = true;
  EXPECT_FALSE(guard.SetActive(true));
  EXPECT_FALSE(guard.Active());
  EXPECT_TRUE(guard.SetActive(true));  // tries the system again
  EXPECT_EQ(state->holds, 2);

  state->fail_next_release = true;
  EXPECT_FALSE(guard.SetActive(false));
  // After a failed release the system may still be held awake, so the guard has to go on reporting
  // itself active.
  EXPECT_TRUE(guard.Active());

  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "keep_awake_acquire_failed");
  EXPECT_EQ(entries[0].level, logger::Level::kWarn);
  EXPECT_EQ(entries[0].fields["error"], "inhibit refused");
  EXPECT_EQ(entries[1].message, "keep_awake_acquired");
  EXPECT_EQ(entries[2].message, "keep_awake_release_failed");
  EXPECT_EQ(entries[2].fields["error"], "release refused");
}

TEST(KeepAwakeGuard, HoldAndReleaseFromDifferentThreadsRunOnTheHoldersThread) {
  auto state = std::make_shared<CountingHolder::State>();
  // ThreadHolder takes a factory rather than a finished holder; the lambda's copy of the pointer
  // keeps the state shared with the test.
  Guard guard(std::make_unique<ThreadHolder>([state] { return std::make_unique<CountingHolder>(state); }));
  std::thread([&] { EXPECT_TRUE(guard.SetActive(true)); }).join();
  std::thread([&] { EXPECT_TRUE(guard.SetActive(false)); }).join();
  // The third call comes from the test's own thread, because an ended thread's id may be reused
  // and the two short-lived callers could look like one.
  EXPECT_TRUE(guard.SetActive(true));
  EXPECT_EQ(state->threads.size(), 1u);
  EXPECT_EQ(state->threads.count(std::this_thread::get_id()), 0u);
}

TEST(KeepAwakeGuard, ConcurrentCallersChangeTheStateOnce) {
  auto state = std::make_shared<CountingHolder::State>();
  Guard guard(std::make_unique<ThreadHolder>([state] { return std::make_unique<CountingHolder>(state); }));
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (guard.SetActive(true)) ++changed;
    });
  }
  for (auto& t : threads) t.join();
  // Eight callers race for the same change: one gets true, and the other seven must get false
  // without a second hold.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(state->holds, 1);
}

TEST(KeepAwakeGuard, WithoutAPlatformHolderEveryHoldFails) {
  ScopedLogger log;
  // A null holder still yields a usable guard; each attempt then fails and is logged like a
  // refusal by the system.
  auto guard = NewGuard(nullptr, "com.quorrel.desktop transfers in progress");
  EXPECT_FALSE(guard->SetActive(true));
  EXPECT_FALSE(guard->Active());
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].fields["error"], "keep-awake is not available");
}

}  // namespace
}  // namespace zentora::power
