// The process's ordered lifecycle: stops run newest first, once each, and the
// tool server, started last, stops before the window shell and the services,
// so a tool call racing the quit ends before any service has stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/lifecycle/lifecycle.h"
#include "internal/mcp/engine.h"
#include "mcp/http_client.h"
#include "mcp/settings_fixture.h"
#include "shell/app.h"
#include "testlib/temp_dir.h"

namespace zentora::shell {
namespace {

using lifecycle::Lifecycle;
using namespace std::chrono_literals;

// What happened, in order, across threads.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

std::function<Result<void>()> Starts(Journal& journal, std::string name) {
  return [&journal, name] {
    journal.Add("start " + name);
    return Ok();
  };
}

std::function<void()> Stops(Journal& journal, std::string name) {
  return [&journal, name] { journal.Add("stop " + name); };
}

TEST(Lifecycle, StopsRunNewestFirstAndOnce) {
  Journal journal;
  Lifecycle life;
  ASSERT_TRUE(life.Start("database", Starts(journal, "database"), Stops(journal, "database")));
  life.OnStop("log", Stops(journal, "log"));
  ASSERT_TRUE(life.Start("tool server", Starts(journal, "tool server"), Stops(journal, "tool server")));
  EXPECT_EQ(life.Running(), (std::vector<std::string>{"database", "log", "tool server"}));
  life.StopAll();
  life.StopAll();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"start database", "start tool server", "stop tool server",
                                                         "stop log", "stop database"}));
  EXPECT_TRUE(life.Running().empty());
}

TEST(Lifecycle, AFailedStartRegistersNothingAndNamesItself) {
  Journal journal;
  Lifecycle life;
  life.OnStop("database", Stops(journal, "database"));
  auto failed = life.Start(
      "window shell", [] { return Result<void>(Fail(Error::Text("cannot open display: none"))); },
      Stops(journal, "window shell"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "window shell start-up: cannot open display: none");
  life.StopAll();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"stop database"}));
}

TEST(Lifecycle, NothingStartsOnceTheStopsHaveBegun) {
  Journal journal;
  Lifecycle life;
  // A component that registers itself while the process is already going
  // down (from a stop step) never starts, and what is already running is
  // stopped at once.
  life.OnStop("late", [&] {
    auto refused = life.Start("tool server", Starts(journal, "tool server"), Stops(journal, "tool server"));
    journal.Add(refused ? "started" : refused.error().Text());
    life.OnStop("running", Stops(journal, "running"));
  });
  life.StopAll();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"tool server: shutting down", "stop running"}));
}

TEST(Lifecycle, AThrowingStopLeavesTheOthersToRun) {
  Journal journal;
  Lifecycle life;
  life.OnStop("database", Stops(journal, "database"));
  life.OnStop("broken", [] { throw std::runtime_error("boom"); });
  life.OnStop("tool server", Stops(journal, "tool server"));
  life.StopAll();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"stop tool server", "stop database"}));
}

// A stop lets go of what it holds once it has run, so an object shared by
// two stops goes with the later of them, before anything registered earlier
// stops.
TEST(Lifecycle, WhatAStopHoldsGoesWhenItHasRun) {
  Journal journal;
  struct Shell {
    explicit Shell(Journal& j) : journal(j) {}
    ~Shell() { journal.Add("shell destroyed"); }
    Journal& journal;
  };
  Lifecycle life;
  life.OnStop("database", Stops(journal, "database"));
  {
    auto shell = std::make_shared<Shell>(journal);
    life.OnStop("desktop", [shell, &journal] { journal.Add("stop desktop"); });
    life.OnStop("window shell", [shell, &journal] { journal.Add("stop window shell"); });
  }
  life.StopAll();
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"stop window shell", "stop desktop", "shell destroyed", "stop database"}));
}

// ---------------------------------------------------------------- quit with a tool call in flight

// A bound service with start-up and shut-down hooks that notes whether a
// tool call reached it after it had stopped.
class Terminals {
 public:
  explicit Terminals(Journal* journal) : journal_(journal) {}
  Result<void> ServiceStartup(const Context&) {
    journal_->Add("terminals started");
    return Ok();
  }
  Result<void> ServiceShutdown() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    journal_->Add("terminals stopped");
    return Ok();
  }
  Result<void> Use() {
    std::lock_guard lock(mu_);
    journal_->Add(stopped_ ? "tool call reached stopped terminals" : "tool call used terminals");
    if (stopped_) return Fail(Error::Text("terminals stopped"));
    return Ok();
  }
  int64_t Count() { return 0; }
  ZBIND_SERVICE("lifecycle", Terminals, ZBIND(Terminals, Count))

 private:
  Journal* journal_;
  std::mutex mu_;
  bool stopped_ = false;
};

// The tool's call waits here until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr char kHoldCall[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test_hold"}})";

TEST(ShutDownOrder, AToolCallRacingQuitEndsBeforeAnyServiceStops) {
  testing::ScopedEnv port{"ZENTORA_MCP_PORT", "0"};
  testing::ScopedEnv enabled{"ZENTORA_MCP_DISABLED", nullptr};
  mcp::SettingsFixture settings;
  Journal journal;
  auto terminals = std::make_shared<Terminals>(&journal);
  Gate gate;

  mcp::EngineOptions engine_options;
  engine_options.register_tools = [&gate, terminals](mcp::Registry& r) {
    r.Add(mcp::Tool{"test_hold", "hold", "waits for the test, then uses the terminals", false,
                    mcp::ObjectSchema({}, {}),
                    [&gate, terminals](const Context&, const mcp::Args&) -> Result<mcp::Reply> {
                      gate.Enter();
                      TRY(terminals->Use());
                      return mcp::Reply();
                    }});
  };
  auto engine = mcp::Engine::New(nullptr, settings.store, engine_options);

  AssetTree tree;
  tree.Add("index.html", "<!doctype html><title>t</title>");
  AppOptions options;
  options.name = "Quorrel";
  options.args = {"quorrel"};
  options.mode = Mode::kBrowser;
  options.assets = &tree;
  options.services = {Bind(terminals)};
  auto ready = std::make_shared<std::promise<void>>();
  options.on_browser_ready = [ready](const std::string&) { ready->set_value(); };
  auto created = App::New(std::move(options));
  ASSERT_TRUE(created) << created.error().Text();
  std::shared_ptr<App> app = *created;

  // Wired as the client wires it: the services' hooks, the shell, then the
  // tool server, which therefore stops first.
  Lifecycle life;
  ASSERT_TRUE(app->StartServices(life));
  life.OnStop("window shell", [app] { app->Stop(); });
  ASSERT_TRUE(life.Start(
      "tool server", [engine] { return engine->Start(); },
      [engine] {
        auto ctx = Context::Background().ChildWithTimeout(3s);
        (void)engine->Stop(ctx);
      }));
  const auto url = mcp::SplitEndpointURL(engine->GetStatus().url);
  ASSERT_FALSE(url.token.empty());
  const std::vector<std::string> headers{"Content-Type: application/json",
                                         "Accept: application/json, text/event-stream",
                                         "Authorization: Bearer " + url.token};

  std::thread ui([&] {
    (void)app->Run();
    life.StopAll();
  });
  ASSERT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
  auto init = mcp::Http("POST", url.base, headers, kInitialize);
  ASSERT_EQ(init.status, 200) << init.body;
  auto with_session = headers;
  with_session.push_back("Mcp-Session-Id: " + init.Header("mcp-session-id"));

  auto call = std::async(std::launch::async, [&] { return mcp::Http("POST", url.base, with_session, kHoldCall); });
  ASSERT_TRUE(gate.WaitEntered());
  app->Quit();
  // Once the tool server no longer counts as running the process is going
  // down; the call in flight is let go only then.
  for (int i = 0; i < 2000 && engine->Running(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(engine->Running());
  gate.Open();
  auto reply = call.get();
  ui.join();

  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("result")"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("isError"), std::string::npos) << reply.body;
  // A call after the quit finds no server at all.
  EXPECT_EQ(mcp::Http("POST", url.base, with_session, kHoldCall).status, 0);
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"terminals started", "tool call used terminals", "terminals stopped"}));
}

}  // namespace
}  // namespace zentora::shell
