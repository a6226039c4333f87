// Instance files over pooled SFTP connections, against a real loopback sshd
// reached through a small TCP relay that counts (and can hold) every
// connection the client dials.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "fs/fs_fixture.h"
#include "services/fs/instance_sftp.h"
#include "testlib/loopback.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::fs::testing {
namespace {

using zentora::testing::Sshd;
using zentora::testing::SshdOptions;

constexpr int64_t kNode = 9001;
constexpr auto kLong = 20s;

// ---------------------------------------------------------------- rules

struct PathCase {
  std::string name;
  std::string in;
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
class InstancePaths : public ::testing::TestWithParam<PathCase> {};
TEST_P(InstancePaths, Normalise) { EXPECT_EQ(normalizeInstancePath(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Paths, InstancePaths,
                         ::testing::Values(PathCase{"blank", "  ", "/"}, PathCase{"root", "/", "/"},
                                           PathCase{"trailing_slash", "a/b/", "/a/b"}, PathCase{"dot_root", "/./", "/"},
                                           PathCase{"climb_root", "/..", "/"},
                                           PathCase{"doubled_and_dots", "//a//b/../c", "/a/c"},
                                           PathCase{"blanks_kept", " a/ b /c ", "/ a/ b /c "}),
                         [](const auto& info) { return info.param.name; });

struct ChildCase {
  std::string name;
  std::string folder;
  std::string entry;
  std::string want;  // "" when refused
};
std::ostream& operator<<(std::ostream& os, const ChildCase& c) { return os << c.name; }
class InstanceChildren : public ::testing::TestWithParam<ChildCase> {};
TEST_P(InstanceChildren, StayBelowTheirFolder) {
  EXPECT_EQ(instanceChildPath(GetParam().folder, GetParam().entry).value_or(""), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Children, InstanceChildren,
                         ::testing::Values(ChildCase{"plain", "/data", "x.bin", "/data/x.bin"},
                                           ChildCase{"in_root", "/", "x", "/x"},
                                           ChildCase{"dot_file", "/data", ".hidden", "/data/.hidden"},
                                           ChildCase{"parent", "/data", "..", ""}, ChildCase{"self", "/data", ".", ""},
                                           ChildCase{"empty", "/data", "", ""},
                                           ChildCase{"climbing_name", "/data", "a/../..", ""},
                                           ChildCase{"sibling_prefix", "/data", "../data2", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(InstanceKeys, FingerprintOfEndpointAndCredentials) {
  instance::Selector s;
  s.SSHURL = "ssh://10.0.0.5:22";
  s.Username = "root";
  s.Password = "pw";
  EXPECT_EQ(instanceSFTPFingerprint(s), "31a417e1df407047792eeb6df50b51f1663195b0e25ee0317dfaf41687c97d43");
  auto other = s;
  other.Password = "pw2";
  EXPECT_NE(instanceSFTPFingerprint(other), instanceSFTPFingerprint(s));
  EXPECT_NE(instanceTempPath("/a/b.bin"), instanceTempPath("/a/b.bin"));
  EXPECT_TRUE(instanceTempPath("/a/b.bin").starts_with("/a/.b.bin."));
}

// ---------------------------------------------------------------- relay

// Relays loopback connections to a target port. Each accepted connection is
// held (no byte moves) until the relay is opened; it counts connections
// accepted and ended.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    auto listener = ::zentora::testing::ListenOnLoopback();
    fd_ = listener.fd;
    port_ = listener.port;
    accept_ = std::jthread([this](std::stop_token st) {
      ::zentora::testing::AcceptUntilStopped(fd_, st, [this](int c) {
        std::lock_guard lock(mu_);
        ++accepted_;
        cv_.notify_all();
        pumps_.emplace_back([this, c](std::stop_token pst) { Pump(pst, c); });
      });
    });
  }
  ~Relay() {
    accept_.request_stop();
    accept_.join();
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
      cv_.notify_all();
    }
    for (auto& p : pumps) p.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    pumps.clear();
    ::close(fd_);
  }

  int port() const { return port_; }
  void SetHeld(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  bool WaitAccepted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return accepted_ >= n; });
  }
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return ended_ >= n; });
  }
  int ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void Pump(std::stop_token st, int client) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_ || st.stop_requested(); });
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    bool ok = ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::vector<char> buf(256 * 1024);
    while (ok && !st.stop_requested()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && ok; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          ok = false;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf.data() + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            ok = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(server);
    ::close(client);
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  int target_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  int accepted_ = 0;
  int ended_ = 0;
  std::vector<std::jthread> pumps_;
  std::jthread accept_;
};

// A fake wall clock whose monotonic time can also move by `tick` on every
// read, so a copy loop sees a fixed time per piece.
class TestClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return base_.Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    auto t = base_.Steady();
    if (auto step = tick_.load(); step > 0) base_.Advance(std::chrono::nanoseconds(step));
    return t;
  }
  void Advance(std::chrono::nanoseconds d) { base_.Advance(d); }
  void SetTick(std::chrono::milliseconds d) { tick_ = std::chrono::nanoseconds(d).count(); }

 private:
  mutable FakeClock base_;
  std::atomic<int64_t> tick_{0};
};

// ---------------------------------------------------------------- fixture

class InstanceFilesTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    options_.known_hosts = ssh::KnownHosts::ForFile(local_ / "cfg" / "terminal_known_hosts");
    options_.settings = std::shared_ptr<appconfig::Store>(settings_.store.get(), [](appconfig::Store*) {});
    options_.ssh_handshake_timeout = 15s;
    options_.clock = &clock_;
    // Probes come often, so a silent server is found within the test; a
    // probe may wait its turn behind a long copy on a loaded machine, so
    // only the test of a silent server shortens how long it may take.
    options_.sftp_probe_interval = 200ms;
    options_.sftp_probe_timeout = 15s;
    options_.operation_timeout = 30s;
    api_.Handle("GET", "/node", [this](const fakes::RecordedRequest& r) {
      std::unique_lock lock(node_mu_);
      ++node_reads_;
      node_cv_.notify_all();
      node_cv_.wait_for(lock, kLong, [&] { return node_reads_ >= node_barrier_; });
      if (r.Header("Authorization").value_or("") != "Bearer " + login_) {
        return fakes::Reply::Envelope(6, "实例不存在");
      }
      return fakes::Reply::Ok({{"userNode", record_}});
    });
  }

  // Starts the server and points the node record at it through the relay.
  bool Start(const SshdOptions& options = {}) {
    std::string why;
    server_ = Sshd::Start(options, &why);
    if (!server_) {
      reason_ = why;
      return false;
    }
    relay_ = std::make_unique<Relay>(server_->port());
    SetRecord("127.0.0.1:" + std::to_string(relay_->port()), Sshd::kPassword);
    return true;
  }

  void SetRecord(const std::string& ssh_url, const std::string& password) {
    std::lock_guard lock(node_mu_);
    record_ = json::Value{
        {"displayID", "ins-files"},
        {"node",
         {{"id", kNode},
          {"domain", kRegion},
          {"url", "10.9.9.9:22"},
          {"ports", json::Value::array({json::Value{{"srcPort", 22}, {"url", ssh_url}}})}}},
        {"sshAuths",
         json::Value::array({json::Value{{"BaseOn", {{"Cred", {{"user", Sshd::kUser}, {"password", password}}}}}}})}};
  }

  void ChangePassword(const std::string& password) {
    server_->SetPassword(password);
    std::lock_guard lock(node_mu_);
    record_["sshAuths"][0]["BaseOn"]["Cred"]["password"] = password;
  }

  void SwitchLogin(const std::string& token) {
    {
      std::lock_guard lock(node_mu_);
      login_ = token;
    }
    ASSERT_TRUE(store_->Save(ctx_, token));
  }

  Result<FileList> List(const std::string& path, const Context* ctx = nullptr) {
    return svc().ListFiles(ctx ? *ctx : ctx_, kRegion, Line(), path, "instance", kNode);
  }
  Result<void> DownloadI(const std::string& remote, const std::filesystem::path& local, ProgressReporter* r = nullptr,
                         const Context* ctx = nullptr) {
    return DownloadFile(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), remote, local.string(), "instance", kNode, r);
  }
  Result<void> UploadI(const std::filesystem::path& local, const std::string& remote, ProgressReporter* r = nullptr,
                       const Context* ctx = nullptr) {
    return UploadFileWithChecksum(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), local.string(), remote, "instance", kNode,
                                  "", r);
  }

  // Waits until the pool's figures satisfy `ok`.
  bool WaitStats(const std::function<bool(const InstanceSftpStats&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(svc().sftpStats())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::filesystem::path Home() const { return server_->home(); }
  std::string Remote(const std::string& rel) const { return (server_->home() / rel).string(); }

  TestClock clock_;
  std::unique_ptr<Sshd> server_;
  std::unique_ptr<Relay> relay_;
  std::string reason_;
  std::mutex node_mu_;
  std::condition_variable node_cv_;
  json::Value record_;
  std::string login_ = kLogin;
  int node_reads_ = 0;
  int node_barrier_ = 0;
};

#define START_OR_SKIP() \
  if (!Start()) ZENTORA_SKIP("no loopback sshd: " + reason_)

// ---------------------------------------------------------------- pool

TEST_F(InstanceFilesTest, TwoListingsTogetherDialTwiceAndKeepOne) {
  START_OR_SKIP();
  WriteLocal(Home() / "data" / "a.txt", "12345");
  {
    std::lock_guard lock(node_mu_);
    node_barrier_ = 2;  // both fetch the endpoint before either dials
  }
  relay_->SetHeld(true);  // both dials wait for each other
  auto first = std::async(std::launch::async, [&] { return List(Remote("data")); });
  auto second = std::async(std::launch::async, [&] { return List(Remote("data")); });
  ASSERT_TRUE(relay_->WaitAccepted(2));
  relay_->SetHeld(false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  ASSERT_EQ(a->infos.size(), 1u);
  EXPECT_EQ(a->infos[0].name, "a.txt");
  EXPECT_EQ(a->infos[0].size, 5);
  EXPECT_EQ(a->path, Remote("data"));
  EXPECT_EQ(svc().sftpStats().dials, 2u);
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
  ASSERT_TRUE(relay_->WaitEnded(1));  // the loser closed its own connection
  // Later operations share the kept one and one endpoint read.
  ASSERT_TRUE(List(Remote("data")).has_value());
  EXPECT_EQ(relay_->accepted(), 2);
  EXPECT_EQ(relay_->ended(), 1);
  EXPECT_EQ(api_.Requests("GET", "/node").size(), 2u);
}

TEST_F(InstanceFilesTest, ChangedPasswordRetiresTheConnectionOnceTheEndpointExpires) {
  START_OR_SKIP();
  ASSERT_TRUE(List(Remote("")).has_value());
  ChangePassword("new secret");
  // The cached endpoint still holds the old key: the pooled connection serves.
  ASSERT_TRUE(List(Remote("")).has_value());
  EXPECT_EQ(relay_->accepted(), 1);
  clock_.Advance(5min + 1s);
  auto after = List(Remote(""));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(relay_->accepted(), 2);
  EXPECT_TRUE(relay_->WaitEnded(1));
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
  EXPECT_EQ(svc().sftpStats().retired, 0u);
}

TEST_F(InstanceFilesTest, DialOvertakenByNewerEndpointFails) {
  START_OR_SKIP();
  relay_->SetHeld(true);
  auto stale = std::async(std::launch::async, [&] { return List(Remote("")); });
  ASSERT_TRUE(relay_->WaitAccepted(1));
  // The node's endpoint changes form (a new key, the same server).
  SetRecord("ssh://alice@127.0.0.1:" + std::to_string(relay_->port()), Sshd::kPassword);
  clock_.Advance(5min + 1s);
  auto fresh = std::async(std::launch::async, [&] { return List(Remote("")); });
  ASSERT_TRUE(relay_->WaitAccepted(2));
  relay_->SetHeld(false);
  EXPECT_TRUE(IsCoded(stale.get(), 1002, "实例连接信息已变化，请重试"));
  auto ok = fresh.get();
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
}

// Records reports; runs `on_first` at the first one.
class FirstReportHook : public RecordingReporter {
 public:
  std::function<void()> on_first;
  void Report(int64_t bytes, int64_t speed) override {
    RecordingReporter::Report(bytes, speed);
    if (auto fn = std::exchange(on_first, nullptr)) fn();
  }
};

TEST_F(InstanceFilesTest, LogoutDuringDownloadFailsItAndTheNextOperationDialsAgain) {
  START_OR_SKIP();
  const std::string data = PatternBytes(64 * 1024 * 1024, 3);
  WriteLocal(Home() / "big.bin", data);
  const auto target = local_ / "down" / "big.bin";
  WriteLocal(target, "the old local copy");
  clock_.SetTick(100ms);
  FirstReportHook reporter;
  reporter.on_first = [&] { SwitchLogin("login-token-2"); };
  auto r = DownloadI(Remote("big.bin"), target, &reporter);
  clock_.SetTick(0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  EXPECT_EQ(ReadLocal(target), "the old local copy");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
  auto listed = List(Remote(""));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(relay_->accepted(), 2);
  auto reads = api_.Requests("GET", "/node");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads.back().Header("Authorization").value_or(""), "Bearer login-token-2");
}

TEST_F(InstanceFilesTest, ReaperClosesTenMinuteIdleConnectionsOnly) {
  START_OR_SKIP();
  ASSERT_TRUE(List(Remote("")).has_value());
  clock_.Advance(9min);
  svc().reapIdleSFTPClients();
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
  clock_.Advance(1min + 1s);
  svc().reapIdleSFTPClients();
  EXPECT_EQ(svc().sftpStats().pooled, 0u);
  EXPECT_TRUE(relay_->WaitEnded(1));
  ASSERT_TRUE(List(Remote("")).has_value());
  EXPECT_EQ(relay_->accepted(), 2);
}

TEST_F(InstanceFilesTest, MonitorClosesASilentServerAndTheNextOperationDialsAgain) {
  START_OR_SKIP();
  options_.sftp_probe_timeout = 1500ms;
  ASSERT_TRUE(List(Remote("")).has_value());
  server_->PauseSessions();
  EXPECT_TRUE(relay_->WaitEnded(1));
  EXPECT_TRUE(WaitStats([](const auto& s) { return s.dead == 1; }));
  server_->ResumeSessions();
  auto again = List(Remote(""));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(relay_->accepted(), 2);
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
  EXPECT_EQ(svc().sftpStats().dead, 0u);
}

// OpenSSH's sftp-server behind a filter that answers every stat of "/"
// with the status "failure" (4) itself, and notes each such answer in the
// file named by its second argument.
constexpr char kStatusFilter[] = R"(import os, struct, subprocess, sys, threading
child = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
out = sys.stdout.buffer
lock = threading.Lock()
def send(data):
    with lock:
        out.write(data)
        out.flush()
def relay():
    while True:
        data = os.read(child.stdout.fileno(), 65536)
        if not data:
            os._exit(0)
        send(data)
threading.Thread(target=relay, daemon=True).start()
src = sys.stdin.buffer
def read(n):
    data = src.read(n)
    if len(data) < n:
        child.stdin.close()
        child.wait()
        sys.exit(0)
    return data
while True:
    head = read(4)
    body = read(struct.unpack('>I', head)[0])
    if body[0] == 17 and body[9:] == b'/':
        text = b'failure'
        reply = bytes([101]) + body[1:5] + struct.pack('>I', 4) + struct.pack('>I', len(text)) + text + struct.pack('>I', 0)
        send(struct.pack('>I', len(reply)) + reply)
        with open(sys.argv[2], 'a') as log:
            log.write('stat /\n')
        continue
    child.stdin.write(head + body)
    child.stdin.flush()
)";

TEST_F(InstanceFilesTest, MonitorKeepsAServerThatAnswersTheProbeWithAnyStatus) {
  const auto filter = local_ / "status_filter.py";
  const auto answered = local_ / "stat-answers";
  WriteLocal(filter, kStatusFilter);
  SshdOptions options;
  options.sftp_subsystem = "/usr/bin/python3 " + filter.string() + " /usr/lib/openssh/sftp-server " + answered.string();
  if (!Start(options)) ZENTORA_SKIP("no loopback sshd: " + reason_);
  ASSERT_TRUE(List(Remote("")).has_value());
  // Three probes answered "failure": the connection stays pooled and alive.
  const auto until = std::chrono::steady_clock::now() + kLong;
  auto answers = [&] {
    std::ifstream in(answered);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  while (answers() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(answers(), 3);
  auto again = List(Remote(""));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(svc().sftpStats().pooled, 1u);
  EXPECT_EQ(svc().sftpStats().dead, 0u);
  EXPECT_EQ(relay_->accepted(), 1);
}

TEST_F(InstanceFilesTest, KilledServerIsMarkedDeadAndRedialled) {
  START_OR_SKIP();
  options_.sftp_probe_interval = 1h;  // only the end of the connection tells
  ASSERT_TRUE(List(Remote("")).has_value());
  server_->KillSessions();
  EXPECT_TRUE(WaitStats([](const auto& s) { return s.dead == 1; }));
  auto again = List(Remote(""));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(relay_->accepted(), 2);
  EXPECT_EQ(svc().sftpStats().dead, 0u);
}

TEST_F(InstanceFilesTest, HostKeyNotTrustedWhenAutomaticTrustIsOff) {
  START_OR_SKIP();
  ASSERT_TRUE(settings_.store->Set(ctx_, "terminal.auto_trust_host_key", "off"));
  EXPECT_TRUE(IsCoded(List(Remote("")), 1002, "SSH 主机密钥尚未信任"));
  EXPECT_EQ(svc().sftpStats().pooled, 0u);
}

TEST_F(InstanceFilesTest, NodeWithoutCredentialsHasNoEndpoint) {
  START_OR_SKIP();
  {
    std::lock_guard lock(node_mu_);
    record_["sshAuths"] = json::Value::array();
  }
  EXPECT_TRUE(IsCoded(List(Remote("")), 1004, "实例连接信息获取失败，请稍后再试"));
  EXPECT_EQ(relay_->accepted(), 0);
}

// ---------------------------------------------------------------- operations

TEST_F(InstanceFilesTest, RenameOntoItselfSendsNothing) {
  START_OR_SKIP();
  EXPECT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), "a/b/", "/a/b", "instance", kNode));
  EXPECT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), "/a/./b", "/a/b", "instance", kNode));
  EXPECT_EQ(relay_->accepted(), 0);
  EXPECT_TRUE(api_.Requests("GET", "/node").empty());
  // A real rename moves the file.
  WriteLocal(Home() / "from.txt", "moved");
  ASSERT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), Remote("from.txt"), Remote("to.txt"), "instance", kNode));
  EXPECT_EQ(ReadLocal(Home() / "to.txt"), "moved");
  EXPECT_FALSE(std::filesystem::exists(Home() / "from.txt"));
}

TEST_F(InstanceFilesTest, RenameAndMoveOntoATakenNameAreRefused) {
  START_OR_SKIP();
  WriteLocal(Home() / "b-metrics.csv", "metrics");
  WriteLocal(Home() / "blob.bin", "blob");
  std::filesystem::create_directories(Home() / "data");
  WriteLocal(Home() / "data" / "b-metrics.csv", "theirs");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  for (const auto& c :
       {Case{"rename_onto_file", Remote("b-metrics.csv"), Remote("blob.bin")},
        Case{"rename_onto_folder", Remote("blob.bin"), Remote("data")},
        Case{"move_into_folder_holding_the_name", Remote("b-metrics.csv"), Remote("data/b-metrics.csv")}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsCoded(svc().UpdatePath(ctx_, kRegion, Line(), c.from, c.to, "instance", kNode), 1001,
                        "已存在同名文件或文件夹"));
  }
  EXPECT_EQ(ReadLocal(Home() / "b-metrics.csv"), "metrics");
  EXPECT_EQ(ReadLocal(Home() / "blob.bin"), "blob");
  EXPECT_EQ(ReadLocal(Home() / "data" / "b-metrics.csv"), "theirs");
  // A free name still takes the rename.
  ASSERT_TRUE(svc().UpdatePath(ctx_, kRegion, Line(), Remote("blob.bin"), Remote("data/blob.bin"), "instance", kNode));
  EXPECT_EQ(ReadLocal(Home() / "data" / "blob.bin"), "blob");
}

TEST_F(InstanceFilesTest, RootIsRefusedBeforeAnyConnection) {
  START_OR_SKIP();
  for (const char* root : {"/", "/./", "/.."}) {
    EXPECT_TRUE(IsCoded(svc().deleteInstancePath(ctx_, root, kNode), 1001, "不支持删除根目录")) << root;
  }
  EXPECT_TRUE(IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), "/", "instance", kNode), 1001, "路径不能为空"));
  EXPECT_TRUE(IsCoded(svc().createInstanceFolder(ctx_, "/a/..", kNode), 1001, "路径不能为空"));
  EXPECT_EQ(relay_->accepted(), 0);
}

TEST_F(InstanceFilesTest, DeletingAFolderRemovesALinkNotItsTarget) {
  START_OR_SKIP();
  WriteLocal(Home() / "keep" / "a.txt", "kept");
  WriteLocal(Home() / "victim" / "sub" / "b.txt", "gone");
  std::filesystem::create_directory_symlink(Home() / "keep", Home() / "victim" / "link");
  ASSERT_TRUE(svc().DeletePath(ctx_, kRegion, Line(), Remote("victim"), "instance", kNode));
  EXPECT_FALSE(std::filesystem::exists(Home() / "victim"));
  EXPECT_EQ(ReadLocal(Home() / "keep" / "a.txt"), "kept");
  // A missing path reads as the SFTP client's text.
  EXPECT_TRUE(
      IsCoded(svc().DeletePath(ctx_, kRegion, Line(), Remote("nope"), "instance", kNode), 1002, "file does not exist"));
}

TEST_F(InstanceFilesTest, FolderCreation) {
  START_OR_SKIP();
  ASSERT_TRUE(svc().CreateFolder(ctx_, kRegion, Line(), Remote("made"), "instance", kNode));
  EXPECT_TRUE(std::filesystem::is_directory(Home() / "made"));
  // An existing folder answers as the file servers do.
  EXPECT_TRUE(
      IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), Remote("made"), "instance", kNode), 200054, "文件已存在"));
  EXPECT_TRUE(IsCoded(svc().CreateFolder(ctx_, kRegion, Line(), Remote("x/y"), "instance", kNode), 1002,
                      "file does not exist"));
}

TEST_F(InstanceFilesTest, UploadCreatesMissingParentsAndReplacesAnExistingFile) {
  START_OR_SKIP();
  WriteLocal(local_ / "up.bin", "first");
  ASSERT_TRUE(UploadI(local_ / "up.bin", Remote("new/dir/file.bin")));
  EXPECT_EQ(ReadLocal(Home() / "new" / "dir" / "file.bin"), "first");
  WriteLocal(local_ / "up.bin", "second, longer");
  ASSERT_TRUE(UploadI(local_ / "up.bin", Remote("new/dir/file.bin")));
  EXPECT_EQ(ReadLocal(Home() / "new" / "dir" / "file.bin"), "second, longer");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Home() / "new" / "dir"), {}), 1);
  EXPECT_TRUE(IsCoded(UploadI(local_.path(), Remote("x")), 1001, "不支持上传文件夹"));
  EXPECT_EQ(relay_->accepted(), 1);
}

// Checks a transfer's reports when every clock read is 100 ms after the
// last: one report per 500 ms at most, the speed over the bytes since the
// last report, and a final report of the whole size at speed 0.
void ExpectPacedReports(const std::vector<RecordingReporter::Report_>& reports, int64_t size) {
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().bytes, size);
  EXPECT_EQ(reports.back().speed, 0);
  int64_t previous = 0;
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    const auto& r = reports[i];
    EXPECT_GT(r.bytes, previous);
    // Five pieces of at most 256 KiB pass between two reports.
    EXPECT_LE(r.bytes - previous, 5 * 256 * 1024);
    EXPECT_EQ(r.speed, (r.bytes - previous) * 2) << i;
    previous = r.bytes;
  }
}

TEST_F(InstanceFilesTest, A64MiBFileRoundTripsWithPacedProgress) {
  START_OR_SKIP();
  const std::string data = PatternBytes(64 * 1024 * 1024, 11);
  WriteLocal(local_ / "src.bin", data);
  clock_.SetTick(100ms);
  RecordingReporter up;
  ASSERT_TRUE(UploadI(local_ / "src.bin", Remote("round/trip.bin"), &up));
  RecordingReporter down;
  ASSERT_TRUE(DownloadI(Remote("round/trip.bin"), local_ / "back" / "trip.bin", &down));
  clock_.SetTick(0ms);
  EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "back" / "trip.bin")), Sha256Hex(data));
  ExpectPacedReports(up.reports(), 64 * 1024 * 1024);
  // A local file is read in whole pieces: one report every five.
  EXPECT_EQ(up.reports().size(), 256u / 5 + 1);
  ExpectPacedReports(down.reports(), 64 * 1024 * 1024);
  EXPECT_EQ(relay_->accepted(), 1);
  EXPECT_EQ(std::filesystem::status(local_ / "back").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));

  // An empty file: one report (0, 0), and an empty local file.
  WriteLocal(Home() / "empty.bin", "");
  RecordingReporter none;
  ASSERT_TRUE(DownloadI(Remote("empty.bin"), local_ / "empty.bin", &none));
  EXPECT_EQ(ReadLocal(local_ / "empty.bin"), "");
  ASSERT_EQ(none.reports().size(), 1u);
  EXPECT_EQ(none.reports()[0].bytes, 0);
  EXPECT_EQ(none.reports()[0].speed, 0);
}

TEST_F(InstanceFilesTest, ReportsComeNoMoreThanTwiceASecondOnTheRealClock) {
  START_OR_SKIP();
  options_.clock = nullptr;
  const std::string data = PatternBytes(32 * 1024 * 1024, 5);
  WriteLocal(Home() / "paced.bin", data);
  struct Timed : ProgressReporter {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> at;
    void Report(int64_t, int64_t speed) override { at.emplace_back(std::chrono::steady_clock::now(), speed); }
  } timed;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DownloadI(Remote("paced.bin"), local_ / "paced.bin", &timed));
  ASSERT_FALSE(timed.at.empty());
  EXPECT_EQ(timed.at.back().second, 0);
  auto last = start;
  for (size_t i = 0; i + 1 < timed.at.size(); ++i) {
    EXPECT_GE(timed.at[i].first - last, 500ms) << i;
    last = timed.at[i].first;
  }
}

TEST_F(InstanceFilesTest, CancelledUploadLeavesTheOldRemoteFileIntact) {
  START_OR_SKIP();
  WriteLocal(Home() / "keep" / "model.bin", "the old model");
  WriteLocal(local_ / "model.bin", PatternBytes(64 * 1024 * 1024, 7));
  clock_.SetTick(100ms);
  auto scope = ctx_.Child();
  RecordingReporter reporter;
  reporter.CancelAt(1, scope.Canceller());
  auto r = UploadI(local_ / "model.bin", Remote("keep/model.bin"), &reporter, &scope.ctx());
  clock_.SetTick(0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  EXPECT_EQ(ReadLocal(Home() / "keep" / "model.bin"), "the old model");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Home() / "keep"), {}), 1);
  // The connection stays pooled for the next operation.
  ASSERT_TRUE(List(Remote("keep")).has_value());
  EXPECT_EQ(relay_->accepted(), 1);
}

}  // namespace
}  // namespace zentora::fs::testing
