// A second launch handled while the application shuts down. Its handler holds
// the application, as showing the window does; the application must wait for
// it on the UI thread before Run returns, so the object goes on the thread
// that lets it go. Were the handler's reference the last, the application
// would be destroyed on the hand-over's own thread, which then joins itself
// and aborts the process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app.h"
#include "testlib/temp_dir.h"

namespace zentora::shell {
namespace {

using namespace std::chrono_literals;
constexpr char kID[] = "com.quorrel.desktop";

struct Flags {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool run_returned = false;
  bool released = false;
  bool handler_done = false;
  bool WaitFor(bool Flags::*flag, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return this->*flag; });
  }
  void Set(bool Flags::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

TEST(ExitRace, HandOverDuringShutDownIsDrainedBeforeStopReturns) {
  testing::TempDir dir;
  AssetTree tree;
  tree.Add("index.html", "<!doctype html><title>t</title>");
  Flags flags;
  // What a hand-over's handler reaches the application through.
  auto held = std::make_shared<std::weak_ptr<App>>();

  AppOptions options;
  options.name = "Quorrel";
  options.args = {"quorrel"};
  options.mode = Mode::kBrowser;
  options.assets = &tree;
  auto ready = std::make_shared<std::promise<void>>();
  options.on_browser_ready = [ready](const std::string&) { ready->set_value(); };
  SingleInstanceOptions single;
  single.unique_id = kID;
  single.dir = dir.path();
  single.exit_process = false;
  single.on_second_launch = [&flags, held](const SecondLaunch&) {
    auto host = held->lock();
    flags.Set(&Flags::entered);
    // Keep the application until the caller of Run has let it go; a drained
    // handler gives up after a while, since that moment never comes first.
    if (flags.WaitFor(&Flags::run_returned, 1s)) flags.WaitFor(&Flags::released, 1s);
    flags.Set(&Flags::handler_done);
  };
  options.single_instance = std::move(single);

  auto created = App::New(std::move(options));
  ASSERT_TRUE(created) << created.error().Text();
  std::shared_ptr<App> app = std::move(*created);
  ASSERT_NE(app, nullptr);
  *held = app;
  std::thread ui([&] {
    EXPECT_TRUE(app->Run());
    app->Stop();
    flags.Set(&Flags::run_returned);
  });
  ASSERT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel", "quorrel-desktop://files"}, "/", ""}));
  ASSERT_TRUE(flags.WaitFor(&Flags::entered, 10s));
  app->Quit();
  ui.join();
  {
    std::lock_guard lock(flags.mu);
    EXPECT_TRUE(flags.handler_done) << "Stop returned while a hand-over's handler still held the application";
  }
  std::weak_ptr<App> weak = app;
  app.reset();
  EXPECT_TRUE(weak.expired()) << "the application outlived its last owner here";
  flags.Set(&Flags::released);
}

}  // namespace
}  // namespace zentora::shell
