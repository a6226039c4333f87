#include <gtest/gtest.h>

#include "testlib/skip.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include "shell/single_instance.h"
#include "testlib/temp_dir.h"

namespace zentora::shell {
namespace {

using testing::TempDir;
constexpr char kID[] = "com.quorrel.desktop";

TEST(SingleInstance, SecondLaunchHandsItsCommandLineToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  std::promise<SecondLaunch> got;
  (*first)->Listen([&](SecondLaunch l) { got.set_value(std::move(l)); });

  auto second = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "the lock must be held by the first instance";

  SecondLaunch launch{{"/usr/bin/quorrel", "quorrel-desktop://files", "中文 参数"}, "/home/user", ""};
  auto handed = SingleInstance::HandOver(kID, dir.path(), launch);
  ASSERT_TRUE(handed) << handed.error().Text();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto received = future.get();
  EXPECT_EQ(received.args, launch.args);
  EXPECT_EQ(received.working_dir, "/home/user");

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "com.quorrel.desktop.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, LockIsFreedWithTheInstanceAndStaleSocketsAreReplaced) {
  TempDir dir;
  std::ofstream(dir.path() / "com.quorrel.desktop.sock") << "left by a crashed instance";
  {
    auto first = SingleInstance::Acquire(kID, dir.path());
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_NE(*first, nullptr);
  }
  auto again = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, nullptr);
}

TEST(SingleInstance, HandOverWithoutAListenerFailsInTime) {
  TempDir dir;
  auto handed =
      SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel"}, "/", ""}, std::chrono::milliseconds(150));
  ASSERT_FALSE(handed);
  EXPECT_NE(handed.error().Text().find("connect"), std::string::npos) << handed.error().Text();
}

// The hand-over is outside input: a peer running as another user is refused
// even when it can reach the socket.
TEST(SingleInstance, HandOverFromAnotherUserIsRefused) {
  if (::geteuid() != 0) ZENTORA_ALLOWED_SKIP("needs root to act as another user");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  std::atomic<int> launches{0};
  (*first)->Listen([&](SecondLaunch) { ++launches; });
  const auto sock = (dir.path() / "com.quorrel.desktop.sock").string();
  ::chmod(sock.c_str(), 0666);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    const char msg[] = R"({"args":["quorrel","quorrel-desktop://files"],"cwd":"/"})";
    // The server may already have closed: no SIGPIPE.
    [[maybe_unused]] auto n = ::send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t got = ::read(fd, buf, sizeof(buf));
    ::_exit(got <= 0 ? 0 : 4);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(launches.load(), 0);

  // The same user still gets through afterwards.
  ASSERT_TRUE(SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel"}, "/", ""}));
}

}  // namespace
}  // namespace zentora::shell
