// Instance files over pooled SFTP connections: the path rules, and the pool
// against a real loopback sshd behind a counting relay (the operations are in
// instance_files_ops_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fs/instance_files_fixture.h"

namespace zentora::fs::testing {
namespace {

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

}  // namespace
}  // namespace zentora::fs::testing
