// Terminal sessions against a real sshd on loopback (keep-alives through a
// proxy that can freeze): host-key trust and its file, the shell's output
// and input, the ends of a session and the limits.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "instance/instance_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/httpclient/client.h"
#include "internal/ssh/known_hosts.h"
#include "testlib/freeze_proxy.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::testing {
namespace {

using namespace std::chrono_literals;
using services::instance::IncompleteUTF8Tail;
using services::instance::TerminalReadResult;
using services::instance::TerminalTimes;

// Drives the terminal calls of InstanceService against a real sshd. SetUp starts the server, logs
// in, publishes one node whose SSH address leads to that server, and builds the service under
// test. Tests then open a session with MustOpen, type into it with WriteTerminal and poll it with
// ReadUntil, which decodes and collects the output. SetNode may be called again to change the
// password or to route the connection through a proxy. Changes to `times` reach the service only
// through Restart, so they must come before the sessions are opened.
constexpr int64_t kNode = 7001;

// A file that does not exist reads as "", which is how the tests check that no host key has been
// recorded.
std::string FileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of a coded failure, else the failure's text.
template <typename R>
std::string Message(const R& r) {
  // Lets callers compare messages without checking for success first: an unexpected success shows
  // up as a mismatch instead of an access to an absent error.
  if (r.has_value()) return "<success>";
  auto coded = r.error().AsCoded();
  return coded ? coded->message : r.error().Text();
}

class TerminalTest : public InstanceFixture {
 protected:
  // The order matters: SetNode needs the running server for its port, and the service needs the
  // config store.
  void SetUp() override {
    InstanceFixture::SetUp();
    std::string why;
    server = Sshd::Start(SshdOptions{}, &why);
    if (!server) ZENTORA_SKIP("no loopback sshd: " + why);
    LoginDemo();
    SetNode(Sshd::kPassword);
    config = std::shared_ptr<appconfig::Store>(
        appconfig::Store::New(ctx, db::Queries(*settings.database)).value().release());
    terminals = std::make_shared<services::instance::InstanceService>(store, config, Options());
    terminals->SetTerminalTimes(times);
  }
  // GoogleTest runs this after a skipped SetUp too, so the pointers may still be null, which reset
  // accepts. The service goes before the server it is connected to.
  void TearDown() override {
    terminals.reset();
    server.reset();
    InstanceFixture::TearDown();
  }

  // Replaces the whole node list with one node. Port 0 stands for the server's own port; the
  // keep-alive tests pass a proxy's port instead, so the same login travels through the proxy.
  void SetNode(const std::string& password, int port = 0) {
    json::Value node{
        {"status", 2},
        {"displayID", "ins-7001"},
        {"node",
         {{"id", kNode},
          {"url", "ssh://127.0.0.1:" + std::to_string(port ? port : server->port())},
          {"ports", json::Value::array()}}},
        {"sshAuths",
         json::Value::array({json::Value{{"BaseOn", {{"Cred", {{"user", Sshd::kUser}, {"password", password}}}}}}})}};
    SetNodes(json::Value::array({node}));
  }
  void AutoTrust(const std::string& value) { ASSERT_TRUE(config->Set(ctx, "terminal.auto_trust_host_key", value)); }
  // The service's options: its API calls report an expired login here.
  services::instance::InstanceServiceOptions Options() const {
    services::instance::InstanceServiceOptions options;
    // Shared with the fixture, so a handler set on auth_expiry during a test is the one this
    // service reaches.
    options.auth_expiry = auth_expiry;
    return options;
  }
  // Applies changed times to a fresh service.
  void Restart() {
    terminals = std::make_shared<services::instance::InstanceService>(store, config, Options());
    terminals->SetTerminalTimes(times);
  }

  // Follows the XDG_CONFIG_HOME value that `xdg` sets; a test that overrides the variable must
  // work out its own path.
  std::filesystem::path KnownHosts() const { return config_home.path() / "zentora" / "terminal_known_hosts"; }
  // The complete expected file: known_hosts puts the host in brackets when a port is given. With
  // the newline included, comparing it to FileText also proves that there is exactly one entry.
  std::string HostLine() const {
    return "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_key_type() + " " +
           server->host_key_base64() + "\n";
  }
  // OpenSSH's own fingerprint of the server's key.
  std::string OpenSSHFingerprint() {
    auto pub = config_home.path() / "host.pub";
    // The temporary stream is closed at the end of this statement, so ssh-keygen finds the
    // complete file.
    std::ofstream(pub) << server->host_key_type() << " " << server->host_key_base64() << "\n";
    std::string out;
    EXPECT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pub.string()}, &out), 0);
    // Cuts the fingerprint out of the tool's line: "256 SHA256:abc host (ED25519)" gives
    // "SHA256:abc". Without the marker the whole output is returned, so the failed comparison
    // shows what the tool printed.
    auto start = out.find("SHA256:");
    return start == std::string::npos ? out : out.substr(start, out.find(' ', start) - start);
  }

  // Waits until the server has logged `n` closed sessions; false after 20 s.
  bool WaitForClosedSessions(size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Returns as soon as the count is reached, so more may close afterwards; a test that needs
      // an exact number checks ClosedSessions as well.
      if (ClosedSessions() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t ClosedSessions() const {
    // Searches one copy of the log, so the offsets stay valid while the server goes on writing.
    const std::string log = server->Log();
    size_t n = 0;
    for (size_t at = log.find("Close session: user"); at != std::string::npos;
         at = log.find("Close session: user", at + 1)) {
      ++n;
    }
    return n;
  }

  // Opens an 80 by 24 terminal and returns its id, or "" after recording a failure. A reply
  // without an id means the service is asking about the host key, and this helper counts that as a
  // failure too.
  std::string MustOpen(const std::string& fp = "") {
    auto r = terminals->OpenTerminal(ctx, kNode, 80, 24, fp);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    if (!r) return "";
    EXPECT_FALSE(r->sessionId.empty()) << "fingerprint " << r->fingerprint;
    return r->sessionId;
  }

  // Reads until `done` holds for the output so far (decoded), the session
  // closes, or 20 s pass; the last read's result.
  TerminalReadResult ReadUntil(const std::string& id, const std::function<bool(const std::string&)>& done,
                               std::string* all = nullptr, std::vector<std::string>* pieces = nullptr) {
    // `done` sees everything collected so far rather than the latest piece, so a marker split
    // between two reads is still found.
    std::string out;
    TerminalReadResult last;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = terminals->ReadTerminal(ctx, id);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
      if (!r) break;
      last = *r;
      // Undecodable data becomes visible text in the output, where a failed comparison will show
      // it.
      auto bytes = encoding::Base64Decode(r->data).value_or("<bad base64>");
      if (pieces && !bytes.empty()) pieces->push_back(bytes);
      out += bytes;
      // Tested after the bytes are appended, so output delivered together with the closing read is
      // kept.
      if (r->closed || done(out)) break;
    }
    if (all) *all = out;
    return last;
  }

  // Short waits for reads, long limits for everything else, so that timers stay out of the way of
  // ordinary tests. A test about one of the limits shortens that field and calls Restart.
  TerminalTimes times{.read_wait = 500ms,
                      .keepalive_interval = 30s,
                      .keepalive_answer = 10s,
                      .keepalive_misses = 3,
                      .ended_kept = 120s,
                      .janitor_interval = 30s,
                      .idle_limit = 30min,
                      .connect_limit = 15s};
  // Must be declared before `xdg`, which takes its path during construction and is destroyed
  // first.
  TempDir config_home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.path().c_str()};
  std::unique_ptr<Sshd> server;
  std::shared_ptr<appconfig::Store> config;
  std::shared_ptr<services::instance::InstanceService> terminals;
};

TEST_F(TerminalTest, NewKeyAsksThenTheExactFingerprintOpensAndRecordsOneLine) {
  AutoTrust("off");
  // An unknown key is not an error: the call succeeds with the fingerprint and address to show,
  // and an empty sessionId. Calling again with that fingerprint is the consent.
  auto first = terminals->OpenTerminal(ctx, kNode, 80, 24, "");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string fp = OpenSSHFingerprint();
  EXPECT_EQ(first->fingerprint, fp);
  EXPECT_EQ(first->sessionId, "");
  EXPECT_EQ(first->address, "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(FileText(KnownHosts()), "");

  // Close is not equal: case and blanks are not folded.
  for (const std::string& near : {" " + fp, strings::ToLower(fp), fp + " "}) {
    auto r = terminals->OpenTerminal(ctx, kNode, 80, 24, near);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->sessionId, "") << near;
    EXPECT_EQ(r->fingerprint, fp) << near;
  }
  EXPECT_EQ(FileText(KnownHosts()), "");

  auto id = MustOpen(fp);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(FileText(KnownHosts()), HostLine());
  // Known now: no fingerprint needed, nothing appended.
  MustOpen();
  EXPECT_EQ(FileText(KnownHosts()), HostLine());
}

// A relative XDG_CONFIG_HOME is ignored: the configuration folder is then
// ~/.config, and terminals record trusted hosts in the one known-hosts file
// that instance files and SSH imports read there too.
TEST_F(TerminalTest, ARelativeConfigurationFolderKeepsTheOneSharedKnownHostsFile) {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv relative{"XDG_CONFIG_HOME", "relative-config"};
  const auto shared = home.path() / ".config" / "zentora" / "terminal_known_hosts";
  ASSERT_EQ(ssh::DefaultKnownHostsFile().value(), shared);
  // Builds a new service now that both variables are changed; the one from SetUp was created under
  // the fixture's own folder.
  Restart();
  MustOpen();
  EXPECT_EQ(FileText(shared), HostLine());
}

// Records a different key under the server's address, then connects. The mismatch must win over
// automatic trust and over a fingerprint that correctly names the key the server presents, since
// consent covers unknown hosts and not changed ones.
TEST_F(TerminalTest, ChangedKeyIsRefusedWhateverTheSettingAndTheFileStays) {
  TempDir keys;
  auto other = MakeKeyPair(keys.path(), "other", "ed25519", "", "");
  auto pub = ReadText(other.string() + ".pub");
  std::istringstream words(pub);
  std::string type, b64;
  // A .pub file reads "type base64 comment"; the first two words are what a known_hosts entry
  // needs.
  words >> type >> b64;
  const std::string line = "[127.0.0.1]:" + std::to_string(server->port()) + " " + type + " " + b64 + "\n";
  std::filesystem::create_directories(KnownHosts().parent_path());
  std::ofstream(KnownHosts()) << line;
  for (const std::string setting : {"on", "off"}) {
    AutoTrust(setting);
    auto r = terminals->OpenTerminal(ctx, kNode, 80, 24, OpenSSHFingerprint());
    ASSERT_FALSE(r.has_value()) << setting;
    EXPECT_EQ(Message(r), "SSH 连接失败，请检查实例状态、认证信息或主机密钥") << setting;
    EXPECT_EQ(r.error().AsCoded()->code, 1003);
  }
  EXPECT_EQ(FileText(KnownHosts()), line);
}

// SSH checks the host key before it authenticates, so the new key has already been seen when the
// password is refused. The empty file shows that recording waits for a successful login.
TEST_F(TerminalTest, WrongPasswordWritesNoHostKey) {
  SetNode("not the password");
  auto r = terminals->OpenTerminal(ctx, kNode, 80, 24, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Message(r), "SSH 连接失败，请检查实例状态、认证信息或主机密钥");
  EXPECT_EQ(FileText(KnownHosts()), "");
}

TEST_F(TerminalTest, WrittenInputRunsAndItsOutputComesBack) {
  auto id = MustOpen();
  // The arithmetic tells output from echo: the echoed line contains "$((6*7))", so "42-" can only
  // come from the shell having run the command. $TERM shows which terminal type was requested.
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "echo $((6*7))-$TERM\n"));
  std::string all;
  auto last = ReadUntil(
      id, [](const std::string& s) { return s.find("42-xterm-256color") != std::string::npos; }, &all);
  EXPECT_NE(all.find("42-xterm-256color"), std::string::npos) << all;
  // The terminal echoes what is typed.
  EXPECT_NE(all.find("echo $((6*7))-$TERM"), std::string::npos) << all;
  EXPECT_FALSE(last.closed);
}

// One way for the shell to end; `command` is typed after an echo on the same line.
struct ExitCase {
  std::string name;
  std::string command;
};
// GoogleTest prints parameters with this, so a failure shows the case's name instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ExitCase& c) { return os << c.name; }

class ShellExitTest : public TerminalTest, public ::testing::WithParamInterface<ExitCase> {};

// Any exit status the server reports, or none for a shell killed by a
// signal, is an ordinary end: the connection is still there.
TEST_P(ShellExitTest, EndsWithTheRestOfTheOutputAndNoReason) {
  auto id = MustOpen();
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "echo bye-bye; " + GetParam().command + "\n"));
  std::string all;
  // The predicate is never true, so reading goes on until the session closes and `all` holds the
  // complete output.
  auto last = ReadUntil(
      id, [](const std::string&) { return false; }, &all);
  EXPECT_TRUE(last.closed);
  EXPECT_EQ(last.reason, "");
  // The line ending matters: in the echoed command "bye-bye" is followed by a semicolon, so this
  // matches the printed line alone.
  EXPECT_NE(all.find("bye-bye\r\n"), std::string::npos) << all;
  // Ended but readable: the table still holds it.
  auto again = terminals->ReadTerminal(ctx, id);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->closed);
}
INSTANTIATE_TEST_SUITE_P(Statuses, ShellExitTest,
                         ::testing::Values(ExitCase{"zero", "exit 0"}, ExitCase{"three", "exit 3"},
                                           ExitCase{"killed", "kill -KILL $$"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TerminalTest, QuietReadReturnsEmptyAfterItsWait) {
  auto id = MustOpen();
  // Drain the prompt first.
  ReadUntil(id, [](const std::string& s) { return s.find('$') != std::string::npos; });
  // Output may still trail in after the '$', so reads repeat until one comes back empty. That read
  // must come from an open session, since a closed one also has nothing to give.
  while (true) {
    auto r = terminals->ReadTerminal(ctx, id);
    ASSERT_TRUE(r.has_value());
    if (r->data.empty()) {
      EXPECT_FALSE(r->closed);
      break;
    }
  }
}

TEST_F(TerminalTest, MultibyteCharacterSplitAcrossChunksArrivesWhole) {
  auto id = MustOpen();
  // The octal escapes are the bytes E4, B8 and AD of one character, sent as E4, a pause, then B8
  // AD. The one-second sleep is longer than the 500 ms read wait, so a read falls between the two
  // parts and has to keep E4 back.
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "printf 'A\\344'; sleep 1; printf '\\270\\255B\\n'\n"));
  std::string all;
  std::vector<std::string> pieces;
  ReadUntil(
      id,
      [](const std::string& s) {
        // The literal is split because a hex escape takes every hex digit after it: "\xadB" would
        // be read as one escape.
        return s.find(
                   "A\xe4\xb8\xad"
                   "B") != std::string::npos;
      },
      &all, &pieces);
  ASSERT_NE(all.find("A\xe4\xb8\xad"
                     "B"),
            std::string::npos);
  for (const auto& p : pieces) EXPECT_EQ(IncompleteUTF8Tail(p), 0u) << "a read ended inside a character";
}

// `held` is the number of bytes at the end of `bytes` that must wait for the rest of their
// character.
struct TailCase {
  std::string name;
  std::string bytes;
  size_t held;
};
std::ostream& operator<<(std::ostream& os, const TailCase& c) { return os << c.name; }
class UTF8TailTest : public ::testing::TestWithParam<TailCase> {};
TEST_P(UTF8TailTest, HoldsBackOnlyAnIncompleteSequence) {
  EXPECT_EQ(IncompleteUTF8Tail(GetParam().bytes), GetParam().held);
}
// In "a\xe4\xb8" the lead E4 announces three bytes and two are there, so 2 are held. C0 can start
// no valid character and continuation bytes without a lead can never be completed; holding those
// would delay them for nothing, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Tails, UTF8TailTest,
    ::testing::Values(TailCase{"empty", "", 0}, TailCase{"ascii", "ab", 0}, TailCase{"two_of_three", "a\xe4\xb8", 2},
                      TailCase{"lead_only", "a\xe4", 1}, TailCase{"whole_three", "\xe4\xb8\xad", 0},
                      TailCase{"three_of_four", "\xf0\x9f\x98", 3}, TailCase{"whole_four", "\xf0\x9f\x98\x80", 0},
                      TailCase{"c0_counts_complete", "\xc0", 0},
                      TailCase{"stray_continuations", "\x80\x80\x80\x80\x80", 0}, TailCase{"two_byte_lead", "\xc3", 1}),
    [](const auto& info) { return info.param.name; });

// No such session exists, so the message tells which check came first. 65537 bytes fail on length,
// while 65536 are still allowed and get as far as the lookup.
TEST_F(TerminalTest, WriteLimitIsCheckedBeforeTheSessionIsLookedUp) {
  auto over = terminals->WriteTerminal(ctx, "no-such-session", std::string(65537, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(Message(over), "单次终端输入过长，请分段粘贴");
  auto exact = terminals->WriteTerminal(ctx, "no-such-session", std::string(65536, 'x'));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(Message(exact), "终端会话已关闭，请重新连接");
}

TEST_F(TerminalTest, ClosedSessionIsGone) {
  auto id = MustOpen();
  ASSERT_TRUE(terminals->CloseTerminal(ctx, id));
  auto error_of = [](const auto& r) { return Message(r); };
  const std::string gone = "终端会话已关闭，请重新连接";
  EXPECT_EQ(error_of(terminals->ReadTerminal(ctx, id)), gone);
  EXPECT_EQ(error_of(terminals->WriteTerminal(ctx, id, "x")), gone);
  EXPECT_EQ(error_of(terminals->ResizeTerminal(ctx, id, 10, 10)), gone);
  // Closing twice is an error like the other calls, not a silent success.
  EXPECT_EQ(error_of(terminals->CloseTerminal(ctx, id)), gone);
}

TEST_F(TerminalTest, ThirteenthOpenIsRefusedEvenWhileOneHasEndedButIsReadable) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(MustOpen());
  ASSERT_TRUE(terminals->WriteTerminal(ctx, ids[0], "exit 0\n"));
  // Waits for the end to be seen, so the refusal below is for eleven live sessions and one ended
  // one, which ended_kept holds for 120 s.
  ASSERT_TRUE(ReadUntil(ids[0], [](const std::string&) { return false; }).closed);
  auto r = terminals->OpenTerminal(ctx, kNode, 80, 24, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Message(r), "最多同时打开 12 个终端，请先关闭不使用的会话");
  EXPECT_EQ(r.error().AsCoded()->code, 1001);
}

TEST_F(TerminalTest, SessionEndingAfterHalfACharacterHandsOutTheHalf) {
  auto id = MustOpen();
  ReadUntil(id, [](const std::string& s) { return s.find('$') != std::string::npos; });
  // exec replaces the shell with printf, so no prompt follows and the output ends on the lone byte
  // E4. An open session would hold that byte back; at the end nothing more can complete it, so it
  // must be delivered.
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "exec printf 'Z\\344'\n"));
  std::string all;
  auto last = ReadUntil(
      id, [](const std::string&) { return false; }, &all);
  EXPECT_TRUE(last.closed);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.substr(all.size() - 2), "Z\xe4");
}

TEST_F(TerminalTest, CloseAllDuringAnOpenCancelsItAndRegistersNothing) {
  // Counts earlier requests for the node, so that the loop below waits for the one this open
  // makes.
  const size_t before = api.Requests("GET", "/node").size();
  auto open = std::async(std::launch::async, [&] { return terminals->OpenTerminal(ctx, kNode, 80, 24, ""); });
  auto until = std::chrono::steady_clock::now() + 20s;
  // The request shows that the open is under way; closing before that could find nothing to
  // cancel.
  while (api.Requests("GET", "/node").size() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  terminals->CloseAllTerminals();
  auto r = open.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  // Nothing registered: twelve opens still pass.
  for (int i = 0; i < 12; ++i) MustOpen();
}

// Shut-down while the pump waits for room in a full output queue (nothing is
// read) ends the session, and dropping the service joins its threads.
TEST_F(TerminalTest, ShutDownWhileThePumpWaitsForRoomEndsAndJoins) {
  auto id = MustOpen();
  // od prints 16 bytes a line, so 4,000,000 zero bytes make 250,000 lines, far more than the test
  // reads. Without -v the repeated lines would collapse into a single "*".
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "head -c 4000000 /dev/zero | od -v\n"));
  // 0000020 is octal for 16, the offset of the second line: the flood has begun. Reading stops
  // here so that the queue can fill.
  ReadUntil(id, [](const std::string& s) { return s.find("0000020") != std::string::npos; });
  ASSERT_TRUE(terminals->ServiceShutdown());
  EXPECT_EQ(Message(terminals->ReadTerminal(ctx, id)), "终端会话已关闭，请重新连接");
  // Dropped inside the test body, so a thread that fails to end hangs this test and not the
  // tear-down.
  terminals.reset();
}

TEST_F(TerminalTest, UnansweredKeepAlivesEndTheSession) {
  // With three misses allowed, the earliest end is 3 × 300 ms of waiting plus 2 × 300 ms between
  // them, 1.5 s after the freeze.
  times.keepalive_interval = 300ms;
  times.keepalive_answer = 300ms;
  Restart();
  FreezeProxy proxy(server->port());
  SetNode(Sshd::kPassword, proxy.port());
  auto id = MustOpen();
  ReadUntil(id, [](const std::string& s) { return s.find('$') != std::string::npos; });
  // Taken before the freeze, so the measured time can only be longer than the real one and the
  // lower bound cannot fail by accident.
  const auto frozen = std::chrono::steady_clock::now();
  proxy.Freeze();
  auto last = ReadUntil(id, [](const std::string&) { return false; });
  const auto ended = std::chrono::steady_clock::now() - frozen;
  EXPECT_TRUE(last.closed);
  EXPECT_EQ(last.reason, "网络连接已断开（SSH 心跳无响应）");
  // Three misses in a row: three full answer times and the two ticks
  // between them, at the least.
  EXPECT_GE(ended, 3 * times.keepalive_answer + 2 * times.keepalive_interval);
}

TEST_F(TerminalTest, AnsweredKeepAlivesKeepTheSession) {
  times.keepalive_interval = 100ms;
  // Three misses would take well under the three seconds of the command.
  times.keepalive_answer = 500ms;
  Restart();
  FreezeProxy proxy(server->port());
  SetNode(Sshd::kPassword, proxy.port());
  auto id = MustOpen();
  // The quotes tell output from echo: the typed line contains still-'here', and only the command's
  // own output contains still-here. The sleep keeps the session quiet while keep-alives go back
  // and forth.
  ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "sleep 3; echo still-'here'\n"));
  std::string all;
  auto last = ReadUntil(
      id, [](const std::string& s) { return s.find("still-here\r\n") != std::string::npos; }, &all);
  EXPECT_FALSE(last.closed) << last.reason;
}

// `change` takes the base fixture because LoginChangeTest is declared further down. The cases cast
// it back, which is valid because the running test object is a LoginChangeTest.
struct LoginChange {
  std::string name;
  std::function<void(TerminalTest&)> change;
  std::string message;  // of a later call on a former session
};
std::ostream& operator<<(std::ostream& os, const LoginChange& c) { return os << c.name; }
class LoginChangeTest : public TerminalTest, public ::testing::WithParamInterface<LoginChange> {
 public:
  void Logout() { ASSERT_TRUE(auth->Logout(ctx)); }
  // The service refuses the token as expired (code 176); the handler logs
  // out, as the application's does.
  void Expire() {
    // Set before the token is revoked, so the handler is in place when ListInstances meets the
    // refusal. The inner block below gives up the accounts lock before that call is made.
    auth_expiry->Set([this](int64_t, const std::string&) { (void)auth->Logout(ctx); });
    {
      std::lock_guard lock(accounts.mu);
      accounts.UserByID(fakes::kDemoUserID)->token = "revoked";
    }
    auto r = terminals->ListInstances(ctx, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().AsCoded()->code, 200176);
  }
  // Replaces the token without logging out. The user still counts as logged in, so old ids report
  // a closed session and not a missing login.
  void NewLogin() { ASSERT_TRUE(store->Save(ctx, "another-login")); }
};

// The janitor is not running: the sessions close as the login changes.
TEST_P(LoginChangeTest, ClosesEverySessionAtOnce) {
  const std::vector<std::string> ids{MustOpen(), MustOpen()};
  ASSERT_EQ(ClosedSessions(), 0u);
  GetParam().change(*this);
  // Counts in sshd's own log, which proves that the connections really ended and were not merely
  // dropped from the service's table.
  EXPECT_TRUE(WaitForClosedSessions(2)) << server->Log();
  for (const auto& id : ids) EXPECT_EQ(Message(terminals->ReadTerminal(ctx, id)), GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(
    Changes, LoginChangeTest,
    ::testing::Values(LoginChange{"logout", [](TerminalTest& t) { static_cast<LoginChangeTest&>(t).Logout(); },
                                  "未登录，请重新登录"},
                      LoginChange{"expired_login", [](TerminalTest& t) { static_cast<LoginChangeTest&>(t).Expire(); },
                                  "未登录，请重新登录"},
                      LoginChange{"another_login", [](TerminalTest& t) { static_cast<LoginChangeTest&>(t).NewLogin(); },
                                  "终端会话已关闭，请重新连接"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TerminalTest, JanitorClosesOnlySessionsIdleForMoreThanThirtyMinutes) {
  FakeClock clock;
  // Idle time is measured on the fake clock, so half an hour passes at once, while the janitor is
  // set to run every 50 ms.
  times.clock = &clock;
  times.janitor_interval = 50ms;
  Restart();
  // Starts the janitor; the other tests leave this call out and so run without it.
  ASSERT_TRUE(terminals->ServiceStartup(ctx));
  const std::string polled = MustOpen(), idle = MustOpen(), edge = MustOpen();
  // One second sets `edge` apart from `idle`. After six steps of 5 min, `idle` stands at 30 min 1
  // s, over the limit, `edge` at exactly 30 min, which is still allowed, and `polled` at zero.
  clock.Advance(1s);
  ASSERT_TRUE(terminals->ResizeTerminal(ctx, edge, 80, 24));  // any call marks a session used
  // Polled every five minutes for half an hour.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(5min);
    ASSERT_TRUE(terminals->ReadTerminal(ctx, polled));
  }
  // Now `idle` was last used 30 min 1 s ago and `edge` exactly 30 min ago.
  ASSERT_TRUE(WaitForClosedSessions(1)) << server->Log();
  EXPECT_EQ(Message(terminals->ReadTerminal(ctx, idle)), "终端会话已关闭，请重新连接");
  for (const auto& id : {polled, edge}) {
    auto r = terminals->ReadTerminal(ctx, id);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(r->closed);
  }
  // Repeats the count at the end: the wait above would also have passed with more than one closed.
  EXPECT_EQ(ClosedSessions(), 1u);
}

TEST_F(TerminalTest, LostConnectionEndsWithTheDisconnectReason) {
  auto id = MustOpen();
  ReadUntil(id, [](const std::string& s) { return s.find('$') != std::string::npos; });
  // Unlike a shell that exits, a lost connection must leave a reason. The tear-down's own reset
  // then finds nothing left to do.
  server.reset();  // the daemon and every session of it go
  auto last = ReadUntil(id, [](const std::string&) { return false; });
  EXPECT_TRUE(last.closed);
  EXPECT_EQ(last.reason, "SSH 连接已断开");
}

TEST_F(TerminalTest, EndedSessionIsForgottenAfterItsTimeAndFreesItsPlace) {
  times.ended_kept = 300ms;
  Restart();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(MustOpen());
  ASSERT_TRUE(terminals->WriteTerminal(ctx, ids[0], "exit 0\n"));
  auto until = std::chrono::steady_clock::now() + 20s;
  // Keeps reading the ended session until it is forgotten, which also shows that reads do not
  // extend its time.
  while (terminals->ReadTerminal(ctx, ids[0]).has_value() && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(Message(terminals->ReadTerminal(ctx, ids[0])), "终端会话已关闭，请重新连接");
  // Eleven sessions are still open, so this one fits only if the ended session's place is free
  // again.
  MustOpen();
}

// `stty` is what "stty size" prints, rows before columns. A request for 1000 by 1000 gives "200
// 500", so rows stop at 200 and columns at 500; 0 by 0 gives "1 2", the lower limits.
struct SizeCase {
  std::string name;
  int64_t cols, rows;
  std::string stty;  // "rows cols"
};
std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }
class TerminalSizeTest : public TerminalTest, public ::testing::WithParamInterface<SizeCase> {};

// Opening and resizing clamp the same way.
TEST_P(TerminalSizeTest, SizesAreClamped) {
  const auto& c = GetParam();
  auto r = terminals->OpenTerminal(ctx, kNode, c.cols, c.rows, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string id = r->sessionId;
  // Asks the shell for its size behind a tag. The echoed line has the tag followed by "$(stty
  // size)", so a text such as "open:40 120" comes only from the command's output. A failed ASSERT
  // in here leaves the lambda, not the test.
  auto marked = [&](const std::string& tag) {
    ASSERT_TRUE(terminals->WriteTerminal(ctx, id, "echo " + tag + "$(stty size)\n"));
    std::string all;
    const std::string want = tag + c.stty + "\r\n";
    ReadUntil(
        id, [&](const std::string& s) { return s.find(want) != std::string::npos; }, &all);
    EXPECT_NE(all.find(want), std::string::npos) << all;
  };
  marked("open:");
  // Moves to another size first; otherwise the final check would pass on the size left from
  // opening, even if resizing did nothing.
  ASSERT_TRUE(terminals->ResizeTerminal(ctx, id, 40, 10));
  ASSERT_TRUE(terminals->ResizeTerminal(ctx, id, c.cols, c.rows));
  marked("resized:");
}
INSTANTIATE_TEST_SUITE_P(Sizes, TerminalSizeTest,
                         ::testing::Values(SizeCase{"zero", 0, 0, "1 2"}, SizeCase{"huge", 1000, 1000, "200 500"},
                                           SizeCase{"ordinary", 120, 40, "40 120"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::testing
