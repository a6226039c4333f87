#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace zentora {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, cancel_grandchild] = child.WithTimeout(1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ErrorKind::kCancelled));
  cancel_parent();
}

TEST(ContextTest, DeadlineToldApartFromCancel) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().error().Is(ErrorKind::kDeadlineExceeded));
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(ctx.Err().error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, c1] = Context::Background().WithTimeout(50ms);
  auto [child, c2] = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, OnDoneWakesBlockedWorkFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { ++calls; });
  std::thread t([c = cancel] { c(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DroppedRegistrationIsNotCalled) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = ctx.OnDone([&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
}

// A callback may drop the last handle of a child context while its parent is
// finishing; the child's teardown then unregisters from the parent.
TEST(ContextTest, LastChildHandleDroppedDuringParentCancel) {
  for (int round = 0; round < 100; ++round) {
    auto [parent, cancel] = Context::Background().WithCancel();
    std::optional<Context> child;
    Context::CancelFunc cancel_child;
    std::tie(child, cancel_child) = parent.WithCancel();
    cancel_child = nullptr;
    std::optional<DoneRegistration> reg;
    reg.emplace(child->OnDone([&] {
      child.reset();
      reg.reset();
    }));
    cancel();
    EXPECT_FALSE(child.has_value());
  }
}

TEST(ContextTest, ManyDeadlinesAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto [parent, c1] = Context::Background().WithTimeout(std::chrono::microseconds(50 + i % 7));
        auto [child, c2] = parent.WithTimeout(1h);
        auto reg = child.OnDone([] {});
        EXPECT_TRUE(child.WaitFor(5s));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zentora
