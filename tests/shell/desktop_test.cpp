// The desktop around the window: which links may leave the application, and
// revealing a path through the file manager's D-Bus interface (played here by
// the test on a bus of its own).
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/desktop.h"
#include "shell/private_bus.h"
#include "testlib/temp_dir.h"

namespace zentora::shell {
namespace {

using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;

// Checks two desktop helpers: the rule for which links may be opened, and the request that reveals
// a path in the file manager. The reveal test starts a private bus, points the session bus
// variable at it and puts a fake file manager there under the real D-Bus name. The fake answers on
// its own thread and keeps each call as one line of text, which the test then compares with the
// expected method and URIs.
TEST(Desktop, OnlyWebLinksLeaveTheApplication) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://console.quorrel.com/user?from=desktop&key=abc", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://QUORREL.COM", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"zentora://app/files", false},
      {"quorrel-desktop://files", false},
      {"mailto:someone@example.com", false},
      {"https://", false},
      {"https:///path", false},
      {" https://quorrel.com", false},
      {"https://quorrel.com/a b", false},
      {"https://quorrel.com/\n", false},
      {"//quorrel.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::IsWebURL(c.url), c.want) << c.url;
  auto refused = desktop::OpenURL("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "only http and https links can be opened: file:///etc/passwd");
}

// org.freedesktop.FileManager1 on the test's bus: records the calls.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes the connection say hello to the bus daemon on start, without which it could not own a
    // name.
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                   kVtable, this) >= 0;
    // From here until the join, only this thread touches bus_.
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // The timeout is in microseconds, so an idle loop rechecks stop_ about every 20 ms and the
        // destructor's join stays short.
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeFileManager() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int Show(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeFileManager*>(data);
    std::string call = sd_bus_message_get_member(m);
    char** uris = nullptr;
    const char* startup = nullptr;
    int r = sd_bus_message_read_strv(m, &uris);
    if (r < 0) return r;
    r = sd_bus_message_read(m, "s", &startup);
    if (r < 0) return r;
    // sd_bus_message_read_strv hands over both the array and its strings, so each is freed here.
    for (char** u = uris; u && *u; ++u) {
      call += std::string(" ") + *u;
      free(*u);
    }
    free(uris);
    {
      // Recorded before the reply is sent, so a caller that has its reply will find the call in
      // calls().
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(call);
    }
    return sd_bus_reply_method_return(m, "");
  }
  // "ass" is an array of strings followed by one string, the order in which Show reads them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", &FakeFileManager::Show, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ShowFolders", "ass", "", &FakeFileManager::Show, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

TEST(Desktop, RevealSelectsTheFileOrOpensTheFolderThroughTheFileManager) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ok());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  // Declared last, so it is destroyed first and leaves while the bus still exists.
  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ok());

  std::filesystem::create_directories(dir.path() / "下载");
  const auto file = dir.path() / "下载" / "report 1.txt";
  std::ofstream(file) << "x";

  ASSERT_TRUE(desktop::RevealPath(file.string(), true));
  ASSERT_TRUE(desktop::RevealPath((dir.path() / "下载").string(), false));
  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string base = "file://" + dir.path().string();
  // Each UTF-8 byte outside ASCII is escaped, so 下 becomes %E4%B8%8B, and the space becomes %20,
  // while slashes stay.
  EXPECT_EQ(calls[0], "ShowItems " + base + "/%E4%B8%8B%E8%BD%BD/report%201.txt");
  EXPECT_EQ(calls[1], "ShowFolders " + base + "/%E4%B8%8B%E8%BD%BD");

  auto missing = desktop::RevealPath((dir.path() / "nope").string(), true);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("path does not exist"), std::string::npos);
  // Still two, so the missing path was refused without calling the file manager.
  EXPECT_EQ(manager.calls().size(), 2u);
}

}  // namespace
}  // namespace zentora::shell
