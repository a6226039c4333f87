#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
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
  auto parent = Context::Background().Child();
  auto child = parent.ctx().Child();
  auto grandchild = child.ctx().ChildWithTimeout(1h);
  child.Cancel();
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Done());
  EXPECT_FALSE(parent.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Err().error().Is(ErrorKind::kCancelled));
}

TEST(ContextTest, DeadlineToldApartFromCancel) {
  auto scope = Context::Background().ChildWithTimeout(20ms);
  EXPECT_TRUE(scope.ctx().WaitFor(5s));
  EXPECT_TRUE(scope.ctx().Err().error().Is(ErrorKind::kDeadlineExceeded));
  scope.Cancel();  // after the deadline the reason stays
  EXPECT_TRUE(scope.ctx().Err().error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto parent = Context::Background().ChildWithTimeout(50ms);
  auto child = parent.ctx().ChildWithTimeout(1h);
  ASSERT_TRUE(child.ctx().Deadline().has_value());
  EXPECT_EQ(*child.ctx().Deadline(), *parent.ctx().Deadline());
  EXPECT_TRUE(child.ctx().WaitFor(5s));
  EXPECT_TRUE(child.ctx().Err().error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, OnDoneWakesBlockedWorkFromAnotherThread) {
  auto scope = Context::Background().Child();
  std::atomic<int> calls{0};
  auto reg = scope.ctx().OnDone([&] { ++calls; });
  std::thread t([&scope] { scope.Cancel(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs at once.
  auto late = scope.ctx().OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DroppedRegistrationIsNotCalled) {
  auto scope = Context::Background().Child();
  int calls = 0;
  {
    auto reg = scope.ctx().OnDone([&] { ++calls; });
  }
  scope.Cancel();
  EXPECT_EQ(calls, 0);
}

// A callback may drop the last handle of a child context while its parent is
// finishing; the child's teardown then unregisters from the parent.
TEST(ContextTest, LastChildHandleDroppedDuringParentCancel) {
  for (int round = 0; round < 100; ++round) {
    auto parent = Context::Background().Child();
    std::optional<ScopedContext> child;
    child.emplace(parent.ctx().Child());
    std::optional<DoneRegistration> reg;
    reg.emplace(child->ctx().OnDone([&] {
      child.reset();
      reg.reset();
    }));
    parent.Cancel();
    EXPECT_FALSE(child.has_value());
  }
}

TEST(ContextTest, ManyDeadlinesAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto parent = Context::Background().ChildWithTimeout(std::chrono::microseconds(50 + i % 7));
        auto child = parent.ctx().ChildWithTimeout(1h);
        auto reg = child.ctx().OnDone([] {});
        EXPECT_TRUE(child.ctx().WaitFor(5s));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// The one deadline thread sleeps until the earliest deadline: one set
// earlier than all it knows wakes it, and one set later than that does not
// delay the earlier one. Work blocked elsewhere learns of a deadline only
// through OnDone, which that thread runs.
TEST(ContextTest, AnEarlierDeadlineWakesTheTimerAndALaterOneDoesNotDelayIt) {
  auto woken = [](const Context& ctx) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    auto reg = ctx.OnDone([p] { p->set_value(); });
    return std::make_pair(std::move(f), std::move(reg));
  };
  auto late = Context::Background().ChildWithTimeout(1h);
  // Once this one has passed, the thread sleeps until the hour is up.
  auto first = Context::Background().ChildWithTimeout(10ms);
  auto [first_done, r0] = woken(first);
  ASSERT_EQ(first_done.wait_for(5s), std::future_status::ready);
  auto soon = Context::Background().ChildWithTimeout(30ms);
  auto [soon_done, r2] = woken(soon);
  auto later = Context::Background().ChildWithTimeout(2h);
  ASSERT_EQ(soon_done.wait_for(5s), std::future_status::ready) << "the earlier deadline did not wake the timer";
  EXPECT_TRUE(soon.ctx().Err().error().Is(ErrorKind::kDeadlineExceeded));
  auto next = Context::Background().ChildWithTimeout(20ms);
  auto [next_done, r4] = woken(next);
  EXPECT_EQ(next_done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late.ctx().Done());
  EXPECT_FALSE(later.ctx().Done());
}

// ---------------------------------------------------------------- scoped children

TEST(ScopedContextTest, LeavingTheScopeEndsTheChildOnly) {
  auto parent = Context::Background().Child();
  std::optional<Context> kept;
  int woken = 0;
  std::optional<DoneRegistration> reg;
  {
    auto child = parent.ctx().ChildWithTimeout(1h);
    kept = child.ctx();
    reg.emplace(kept->OnDone([&] { ++woken; }));
    EXPECT_FALSE(kept->Done());
  }
  EXPECT_TRUE(kept->Done());
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(kept->Err().error().Is(ErrorKind::kCancelled));
  EXPECT_FALSE(parent.ctx().Done());
}

TEST(ScopedContextTest, ParentEndingEndsScopedChild) {
  auto parent = Context::Background().Child();
  auto child = parent.ctx().Child();
  auto grandchild = child.ctx().ChildWithDeadline(Context::Clock::now() + 1h);
  parent.Cancel();
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Err().error().Is(ErrorKind::kCancelled));
}

TEST(ScopedContextTest, DeadlinePassesAndIsToldApartFromCancel) {
  auto scope = Context::Background().ChildWithTimeout(20ms);
  EXPECT_TRUE(scope.ctx().WaitFor(5s));
  EXPECT_TRUE(scope.ctx().Err().error().Is(ErrorKind::kDeadlineExceeded));
  scope.Cancel(Error::Text("paused"));  // too late: the deadline's reason stays
  EXPECT_TRUE(scope.ctx().Cause().error().Is(ErrorKind::kDeadlineExceeded));
}

// How each way of ending a context reads through Err() and Cause(), on the
// context itself and on a child made before it ended.
struct CauseCase {
  const char* name;
  std::function<void(const ScopedContext&)> end;
  ErrorKind err;
  std::string cause_text;
};

TEST(ScopedContextTest, CauseOfEachEnding) {
  const std::vector<CauseCase> cases = {
      {"plain cancel", [](const ScopedContext& s) { s.Cancel(); }, ErrorKind::kCancelled, "context canceled"},
      {"cancel with a cause", [](const ScopedContext& s) { s.Cancel(Error::Text("paused by user")); },
       ErrorKind::kCancelled, "paused by user"},
      {"the first cause wins",
       [](const ScopedContext& s) {
         s.Cancel(Error::Text("deleted"));
         s.Cancel(Error::Text("paused"));
       },
       ErrorKind::kCancelled, "deleted"},
      {"a coded cause", [](const ScopedContext& s) { s.Cancel(Error::Coded(1001, "任务已删除")); },
       ErrorKind::kCancelled, R"({"code":1001,"message":"任务已删除"})"},
      {"a canceller", [](const ScopedContext& s) { s.Canceller()(); }, ErrorKind::kCancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = Context::Background().Child();
    auto child = scope.ctx().ChildWithTimeout(1h);
    EXPECT_TRUE(scope.ctx().Cause().has_value());
    c.end(scope);
    for (const Context* ctx : {&scope.ctx(), &child.ctx()}) {
      ASSERT_TRUE(ctx->Done());
      EXPECT_TRUE(ctx->Err().error().Is(c.err));
      EXPECT_EQ(ctx->Cause().error().Text(), c.cause_text);
    }
  }
}

TEST(ScopedContextTest, MovingKeepsTheChildAndAssigningEndsTheOld) {
  auto first = Context::Background().Child();
  const Context first_ctx = first.ctx();
  ScopedContext moved(std::move(first));
  EXPECT_FALSE(first_ctx.Done());
  EXPECT_FALSE(first.ctx().Done());  // the emptied scope holds the background

  moved = Context::Background().Child();
  EXPECT_TRUE(first_ctx.Done());
  EXPECT_FALSE(moved.ctx().Done());
}

TEST(ScopedContextTest, DefaultScopeCancelsNothing) {
  ScopedContext none;
  none.Cancel(Error::Text("x"));
  none.Canceller()();
  EXPECT_FALSE(none.ctx().Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ScopedContextTest, CancellerOutlivingItsScopeDoesNothing) {
  Context::CancelFunc cancel;
  {
    auto scope = Context::Background().Child();
    cancel = scope.Canceller();
  }
  cancel();  // the child is gone; nothing to end and nothing to crash
  auto other = Context::Background().Child();
  EXPECT_FALSE(other.ctx().Done());
}

// Many threads end one scope with different causes while others read it:
// one cause wins, and every reader and child sees that same one.
TEST(ScopedContextTest, RacingCausesAgreeAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    auto scope = Context::Background().Child();
    auto child = scope.ctx().Child();
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] { scope.Cancel(Error::Text("cause " + std::to_string(t))); });
    }
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        EXPECT_TRUE(child.ctx().WaitFor(5s));
        seen[t] = child.ctx().Cause().error().Text();
      });
    }
    for (auto& th : threads) th.join();
    const std::string winner = scope.ctx().Cause().error().Text();
    EXPECT_EQ(winner.rfind("cause ", 0), 0u) << winner;
    for (const auto& s : seen) EXPECT_EQ(s, winner);
  }
}

}  // namespace
}  // namespace zentora
