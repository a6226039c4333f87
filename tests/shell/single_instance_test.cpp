/*
 * Exercises a single-instance lock and the socket through which a later launch passes its command
 * line to the running one. Each test uses its own temporary directory, and first and second
 * launches are played within one process, except for a forked peer in the last test. Acquire comes
 * first, then Listen installs a handler, then HandOver delivers to it. Handlers run off the test
 * thread, so results come back through promises, atomics or a mutex-guarded list.
 */
#include <gtest/gtest.h>

#include "testlib/skip.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/single_instance.h"
#include "testlib/temp_dir.h"

namespace zentora::shell {
namespace {

using testing::TempDir;
// The socket's file name is this ID plus ".sock". Several tests spell that name out as a literal,
// so a change here must be made there too.
constexpr char kID[] = "com.quorrel.desktop";

TEST(SingleInstance, SecondLaunchHandsItsCommandLineToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  // A promise takes one value, so this handler suits a single hand-over; a second set_value would
  // throw.
  std::promise<SecondLaunch> got;
  (*first)->Listen([&](SecondLaunch l) { got.set_value(std::move(l)); });

  // Losing the lock is not an error: the result holds a value, and that value is a null pointer.
  // Callers have to check both.
  auto second = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "the lock must be held by the first instance";

  // The space and the non-ASCII text show that arguments arrive unsplit and byte for byte.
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
  // The mask strips the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Connects to the first instance's socket and sends nothing: a stray or
// stuck peer.
int ConnectIdle(const std::filesystem::path& dir) {
  // The caller owns the returned descriptor. A failed socket call needs no check of its own, since
  // connect on -1 fails too and ends in the same -1.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock = (dir / "com.quorrel.desktop.sock").string();
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Links collected by a first instance's handler.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> links;
  // A launch without a link is stored as an empty string, so it still counts towards WaitFor.
  void Add(const SecondLaunch& l) {
    std::lock_guard lock(mu);
    links.push_back(l.args.size() > 1 ? l.args[1] : "");
    cv.notify_all();
  }
  // The predicate is tested before sleeping, so links that arrived earlier count. Returns false if
  // fewer than n are there after 20 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return links.size() >= n; });
  }
};

// Idle connections holding the socket must not cost a later launch its link,
// however many there are (beyond the hand-overs read at once too).
class IdleConnections : public ::testing::TestWithParam<int> {};

TEST_P(IdleConnections, DoNotHoldUpAHandOver) {
  TempDir dir;
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first && *first);
  Received got;
  (*first)->Listen([&](SecondLaunch l) { got.Add(l); });
  // Opened before the hand-over, so the real launch has to get past all of them.
  std::vector<int> idle;
  for (int i = 0; i < GetParam(); ++i) {
    int fd = ConnectIdle(dir.path());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto handed =
      SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel", "quorrel-desktop://files"}, "/", ""});
  EXPECT_TRUE(handed) << handed.error().Text();
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.links, (std::vector<std::string>{"quorrel-desktop://files"}));

  // The idle peers are dropped once their short read limit has passed.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "an idle hand-over connection stayed open";
    char c;
    // Zero means the peer closed in order; a byte sent would give 1 and a reset -1.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, IdleConnections, ::testing::Values(3, 20, 80));

// A handler that takes long (the first instance busy showing its window)
// never holds up the next launch's hand-over, and Stop waits for it.
TEST(SingleInstance, HandOverDoesNotWaitForAnEarlierHandler) {
  TempDir dir;
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first && *first);
  Received got;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_returned{false};
  (*first)->Listen([&](SecondLaunch l) {
    // Recorded before blocking, so WaitFor(1) returning proves the slow handler has been entered.
    got.Add(l);
    if (l.args.size() > 1 && l.args[1] == "quorrel-desktop://slow") {
      // The limit keeps the handler from blocking forever if nothing releases it.
      released.wait_for(std::chrono::seconds(30));
      slow_returned = true;
    }
  });
  ASSERT_TRUE(SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel", "quorrel-desktop://slow"}, "/", ""}));
  ASSERT_TRUE(got.WaitFor(1));
  // The 500 ms allowed here are far below the handler's 30 seconds, so success means the hand-over
  // did not wait for it.
  auto handed = SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel", "quorrel-desktop://files"}, "/", ""},
                                         std::chrono::milliseconds(500));
  EXPECT_TRUE(handed) << handed.error().Text();
  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_FALSE(slow_returned);

  // The release needs its own thread because Stop blocks this one until the handler returns.
  std::thread releaser([&] {
    std::this_thread::yield();
    release.set_value();
  });
  (*first)->Stop();
  EXPECT_TRUE(slow_returned) << "Stop returned while a handler still ran";
  releaser.join();
  auto late =
      SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel"}, "/", ""}, std::chrono::milliseconds(150));
  EXPECT_FALSE(late) << "a stopped instance took a hand-over";
}

TEST(SingleInstance, LockIsFreedWithTheInstanceAndStaleSocketsAreReplaced) {
  TempDir dir;
  // A plain file at the socket's path must not keep Acquire from succeeding.
  std::ofstream(dir.path() / "com.quorrel.desktop.sock") << "left by a crashed instance";
  {
    // The inner scope destroys this instance, which frees the lock for the next Acquire.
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
  // Nothing was acquired in this directory, so the failure must come from connecting, not from a
  // later step.
  EXPECT_NE(handed.error().Text().find("connect"), std::string::npos) << handed.error().Text();
}

// The hand-over is outside input: a peer running as another user is refused
// even when it can reach the socket.
TEST(SingleInstance, HandOverFromAnotherUserIsRefused) {
  if (::geteuid() != 0) ZENTORA_ALLOWED_SKIP("needs root to act as another user");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // The directory, and below the socket, are opened to everyone so that file permissions do not
  // stop the child; the refusal has to come from the instance itself.
  auto first = SingleInstance::Acquire(kID, dir.path());
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  std::atomic<int> launches{0};
  (*first)->Listen([&](SecondLaunch) { ++launches; });
  const auto sock = (dir.path() / "com.quorrel.desktop.sock").string();
  ::chmod(sock.c_str(), 0666);

  pid_t pid = ::fork();
  // The child leaves through _exit, which skips destructors and so keeps the parent's temporary
  // directory. Its codes: 2 could not switch user, 3 could not connect, 4 got an answer, 0 was
  // refused.
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be denied.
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
  // WEXITSTATUS is meaningful only after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(launches.load(), 0);

  // The same user still gets through afterwards.
  ASSERT_TRUE(SingleInstance::HandOver(kID, dir.path(), SecondLaunch{{"quorrel"}, "/", ""}));
}

}  // namespace
}  // namespace zentora::shell
