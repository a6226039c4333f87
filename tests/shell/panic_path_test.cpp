// A panic of the main thread once every service is built, through the real
// executable (its test build, which can raise one on request): the shut-down
// steps run, the crash report carries the signed-in user read from the
// settings the services share, and the process still ends with the panic.
// Built with AddressSanitizer (ctest -L asan), this shows that nothing the
// report reads was freed by the unwinding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "fakes/error_receiver.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "shell/process.h"
#include "testlib/temp_dir.h"

namespace zentora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MainPanic, ReportsTheSignedInUserAndEndsWithThePanic) {
  fakes::FakeErrorReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  TempDir home;
  const fs::path config = home.path() / "config";
  fs::create_directories(config / "zentora");
  fs::create_directories(home.path() / "run");
  ::chmod((config / "zentora").c_str(), 0700);
  ::chmod((home.path() / "run").c_str(), 0700);
  {
    // A user signed in at an earlier run.
    auto database = db::OpenAt(Context::Background(), config / "zentora" / "data.db");
    ASSERT_TRUE(database) << database.error().Text();
    auto store = appconfig::Store::New(Context::Background(), db::Queries(**database));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Set(Context::Background(), "auth.user_id", "10086"));
    (*database)->Close();
  }

  auto r = RunProcess({QUORREL_TEST_HOOKS_BINARY},
                      {{"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", config.string()},
                       {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"ZENTORA_ENV", std::nullopt},
                       {"ZENTORA_BROWSER_MODE", "1"},
                       {"ZENTORA_SENTRY_DSN", receiver.DSN()},
                       {"ZENTORA_SENTRY_ENABLED", "1"},
                       {"ZENTORA_TEST_PANIC", "before-loop"}},
                      60s);
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_FALSE(r.exited) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.status, -SIGABRT) << r.err;
  EXPECT_NE(r.err.find("test panic before the UI loop"), std::string::npos) << r.err;

  ASSERT_TRUE(receiver.WaitForEvents(1, 10s)) << r.err;
  auto event = receiver.Events()[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["user"]["id"], "10086");
  EXPECT_EQ(event["tags"]["user_id"], "10086");
  receiver.Stop();
}

}  // namespace
}  // namespace zentora::testing
