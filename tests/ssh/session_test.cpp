// Dialling a real sshd: the authentication matrix, the limits and their
// cancellation, and what libssh must not read.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/ssh/channel.h"
#include "ssh/ssh_fixture.h"

namespace zentora::ssh::testing {
namespace {

using namespace std::chrono_literals;
using zentora::testing::MakeKeyPair;
using zentora::testing::ReadText;

struct KeyCase {
  std::string name;
  std::string type;
  std::string format;
  std::string passphrase;
};
std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

class KeyLoginTest : public SshdTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyLoginTest, LogsInWithTheKeyText) {
  const auto& c = GetParam();
  START_SSHD_OR_SKIP(server);
  auto key = MakeKeyPair(dir_.path(), "user_key", c.type, c.format, c.passphrase);
  server->Authorize(ReadText(key.string() + ".pub"));

  auto parsed = ParsePrivateKey(ReadText(key), c.passphrase);
  ASSERT_TRUE(parsed.has_value()) << "key failure " << static_cast<int>(parsed.error());
  auto o = Options(*server);
  o.auth.PublicKey(*parsed);
  auto s = MustDial(o);
  ASSERT_TRUE(s);
  EXPECT_TRUE(server->WaitForLog("Accepted publickey for alice", 5s)) << server->Log();

  if (!c.passphrase.empty()) {
    auto none = ParsePrivateKey(ReadText(key), "");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), KeyFailure::kNeedsPassphrase);
    auto wrong = ParsePrivateKey(ReadText(key), "not the passphrase");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), KeyFailure::kInvalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyLoginTest,
                         ::testing::Values(KeyCase{"openssh_ed25519_plain", "ed25519", "", ""},
                                           KeyCase{"openssh_ed25519_encrypted", "ed25519", "", "key pass"},
                                           KeyCase{"pem_rsa_encrypted", "rsa", "PEM", "key pass"},
                                           KeyCase{"pkcs8_ecdsa", "ecdsa", "PKCS8", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SshdTest, TextThatIsNoKeyIsInvalid) {
  auto parsed = ParsePrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), KeyFailure::kInvalid);
}

struct PasswordCase {
  std::string name;
  SshdOptions server;
  std::string password;
  bool accepted;
  std::string log_line;  // what the server logs for the outcome
};
std::ostream& operator<<(std::ostream& os, const PasswordCase& c) { return os << c.name; }

class PasswordLoginTest : public SshdTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordLoginTest, PasswordThenKeyboardInteractive) {
  const auto& c = GetParam();
  START_SSHD_OR_SKIP(server, c.server);
  auto o = Options(*server);
  o.auth.Password(c.password).KeyboardInteractive(c.password);
  auto s = Session::Dial(Context::Background(), o);
  if (c.accepted) {
    ASSERT_TRUE(s.has_value()) << s.error().error.Text();
  } else {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().stage, DialStage::kAuthenticate);
    EXPECT_NE(s.error().error.Text().find("unable to authenticate"), std::string::npos) << s.error().error.Text();
  }
  EXPECT_TRUE(server->WaitForLog(c.log_line, 5s)) << server->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PasswordLoginTest,
    ::testing::Values(PasswordCase{"right_password", {}, "secret pw", true, "Accepted password for alice"},
                      PasswordCase{"wrong_password", {}, "wrong pw", false, "Failed password for alice"},
                      PasswordCase{"keyboard_interactive_only_server",
                                   {.password = false,
                                    .keyboard_interactive = true,
                                    .public_key = false,
                                    .authentication_methods = "",
                                    .host_key_type = "ed25519"},
                                   "secret pw",
                                   true,
                                   "Accepted keyboard-interactive/pam for alice"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SshdTest, KeyThenPasswordForAServerThatWantsBoth) {
  START_SSHD_OR_SKIP(server, SshdOptions{.authentication_methods = "publickey,password", .host_key_type = "ed25519"});
  auto key = MakeKeyPair(dir_.path(), "user_key", "ed25519", "", "");
  server->Authorize(ReadText(key.string() + ".pub"));
  auto o = Options(*server);
  o.auth.PublicKey(*ParsePrivateKey(ReadText(key), "")).Password(Sshd::kPassword);
  ASSERT_TRUE(MustDial(o));
  EXPECT_TRUE(server->WaitForLog("Accepted password for alice", 5s)) << server->Log();

  // The key alone is only half of it.
  auto key_only = Options(*server);
  key_only.auth.PublicKey(*ParsePrivateKey(ReadText(key), ""));
  auto refused = Session::Dial(Context::Background(), key_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, DialStage::kAuthenticate);
}

TEST_F(SshdTest, CancellationAgainstASilentServerReturnsPromptly) {
  zentora::testing::SilentListener silent;
  DialOptions o;
  o.endpoint = {"127.0.0.1", silent.port()};
  o.user = "alice";
  o.auth.Password("x");
  o.known_hosts = std::make_shared<KnownHosts>(known_hosts_file());
  auto scope = Context::Background().Child();
  auto dial = std::async(std::launch::async, [&, c = scope.ctx()] { return Session::Dial(c, o); });
  // Cancel once the server holds the connection (the dial is then waiting
  // for a banner that never comes).
  for (int i = 0; i < 500 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(silent.accepted(), 1);
  auto start = std::chrono::steady_clock::now();
  scope.Cancel();
  ASSERT_EQ(dial.wait_for(2s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 200ms);
  auto r = dial.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.Is(ErrorKind::kCancelled)) << r.error().error.Text();
}

TEST_F(SshdTest, HandshakeLimitEndsASilentServer) {
  zentora::testing::SilentListener silent;
  DialOptions o;
  o.endpoint = {"127.0.0.1", silent.port()};
  o.user = "alice";
  o.known_hosts = std::make_shared<KnownHosts>(known_hosts_file());
  o.handshake_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Session::Dial(Context::Background(), o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, DialStage::kHandshake);
  EXPECT_FALSE(r.error().error.Is(ErrorKind::kCancelled));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(SshdTest, RefusedConnectionIsAConnectFailure) {
  int port;
  {
    zentora::testing::SilentListener closed;
    port = closed.port();
  }
  DialOptions o;
  o.endpoint = {"127.0.0.1", port};
  o.user = "alice";
  o.known_hosts = std::make_shared<KnownHosts>(known_hosts_file());
  auto r = Session::Dial(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, DialStage::kConnect);
}

TEST_F(SshdTest, IgnoresTheUsersOpenSSHFiles) {
  START_SSHD_OR_SKIP(server);
  // A user configuration that would send us elsewhere as someone else, and a
  // user known-hosts file that would call the server's key changed.
  auto home = std::filesystem::path(std::getenv("HOME"));
  WriteFile(home / ".ssh/config", "Host *\n  Port 1\n  User mallory\n  Ciphers none-such\n  HostName 192.0.2.1\n");
  WriteFile(home / ".ssh/known_hosts",
            "[127.0.0.1]:" + std::to_string(server->port()) +
                " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHlj+/pkowB6fd+6OKcUr0WdtjCmqngMz9cVtMIUvagZ\n");
  auto o = Options(*server);
  o.auth.Password(Sshd::kPassword);
  EXPECT_TRUE(MustDial(o));
  std::filesystem::remove_all(home / ".ssh");
}

// Reads the channel until it ends, within a bound of looks and time.
ChannelOutput ReadToEnd(Channel& ch, std::string& all) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
    if (!ch.Wait(50ms)) break;
    auto got = ch.ReadAvailable(8192);
    if (!got) break;
    all += got->data;
    if (got->ended) return *got;
  }
  ADD_FAILURE() << "the channel did not end; read so far: " << all;
  return {};
}

// The channel tests: a server per test, and a password login with one
// session channel opened on it.
class ChannelTest : public SshdTest {
 protected:
  void SetUp() override {
    server_ = StartServer();
    if (!server_) ZENTORA_SKIP("no loopback sshd: " + reason_);
  }

  struct Opened {
    std::shared_ptr<Session> session;
    std::unique_ptr<Channel> channel;  // null when the login or the open failed
  };
  Opened DialAndOpen() {
    auto o = Options(*server_);
    o.auth.Password(Sshd::kPassword);
    Opened out;
    out.session = MustDial(o);
    if (!out.session) return out;
    auto opened = Channel::OpenSession(out.session);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) out.channel = std::move(*opened);
    return out;
  }

  Sshd* server_ = nullptr;
};

TEST_F(ChannelTest, RunsAShellToItsExitStatusThenRefusesEveryCall) {
  auto [session, channel] = DialAndOpen();
  ASSERT_TRUE(channel);
  auto& ch = *channel;
  ASSERT_TRUE(ch.RequestPty("xterm-256color", 80, 24));
  ASSERT_TRUE(ch.RequestShell());
  ASSERT_TRUE(ch.ChangePtySize(100, 30));
  ASSERT_TRUE(ch.SendKeepAlive());
  ASSERT_TRUE(ch.Write("stty size; echo mark-$((6*7)); exit 3\n"));
  std::string all;
  auto end = ReadToEnd(ch, all);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_status, 3);
  EXPECT_NE(all.find("30 100"), std::string::npos) << all;
  EXPECT_NE(all.find("mark-42"), std::string::npos) << all;

  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.Wait(0ms));
  for (auto r : {ch.Write("x"), ch.RequestShell(), ch.ChangePtySize(80, 24)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ssh: channel closed");
  }
  EXPECT_FALSE(ch.ReadAvailable(16));
  EXPECT_FALSE(ch.SendKeepAlive());
  session->Close();
}

TEST_F(ChannelTest, OutlivesItsClosedSession) {
  auto [session, channel] = DialAndOpen();
  ASSERT_TRUE(channel);
  session->Abort();
  session->Close();
  // libssh freed the channel with the session: the channel only forgets it.
  channel->Close();
  EXPECT_FALSE(channel->Wait(0ms));
  EXPECT_FALSE(Channel::OpenSession(session));
}

// A shell that writes more than libssh's first window (64,000 bytes) and
// exits before anything is read: the rest comes in only once the reader
// has taken some, together with the channel's end. Every byte must be
// handed out before the end is reported; where the last bytes land among
// the connection's reads differs with their count, hence the sweep.
TEST_F(ChannelTest, HandsOutTheOutputThatCameWithItsEnd) {
  for (size_t want = 65000; want < 105000; want += 2500) {
    SCOPED_TRACE(want);
    auto [session, channel] = DialAndOpen();
    ASSERT_TRUE(channel);
    auto& ch = *channel;
    ASSERT_TRUE(ch.RequestShell());
    const auto written = server_->home() / ("written-" + std::to_string(want));
    ASSERT_TRUE(ch.Write("head -c " + std::to_string(want) + " /dev/zero; touch " + written.string() + "; exit 0\n"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(written));
    std::string all;
    auto end = ReadToEnd(ch, all);
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(all.size(), want);
    EXPECT_EQ(all.find_first_not_of('\0'), std::string::npos);
    ch.Close();
    session->Close();
  }
}

struct TargetCase {
  std::string name;
  std::string url;
  bool ssh_only;  // the terminal's rules: scheme ssh, no path as host
  std::string want;
};

std::string Describe(const std::expected<Target, TargetFailure>& t) {
  if (t) return t->endpoint.String();
  return t.error() == TargetFailure::kPort ? "port" : "address";
}

class TargetTest : public ::testing::TestWithParam<TargetCase> {};
TEST_P(TargetTest, Resolves) {
  const auto& c = GetParam();
  const auto rules = c.ssh_only ? TargetRules{.scheme = "ssh", .path_as_host = false} : TargetRules{};
  EXPECT_EQ(Describe(ResolveTarget(c.url, rules)), c.want);
}
INSTANTIATE_TEST_SUITE_P(
    URLs, TargetTest,
    ::testing::Values(TargetCase{"scheme_no_port", "ssh://10.0.0.5", true, "10.0.0.5:22"},
                      TargetCase{"no_scheme_with_port", "10.0.0.5:2222", false, "10.0.0.5:2222"},
                      TargetCase{"user_and_port", "ssh://root@10.0.0.5:30022", true, "10.0.0.5:30022"},
                      TargetCase{"blanks_around", "  ssh://name  ", true, "name:22"},
                      TargetCase{"bare_ipv6", "ssh://fe80::1", true, "[fe80::1]:22"},
                      TargetCase{"bracketed_ipv6_port", "ssh://[fe80::1]:2200", true, "[fe80::1]:2200"},
                      TargetCase{"upper_case_scheme", "SSH://name:2022", true, "name:2022"},
                      TargetCase{"other_scheme_any", "http://name:2022", false, "name:2022"},
                      TargetCase{"other_scheme_ssh_only", "http://name:2022", true, "address"},
                      TargetCase{"other_scheme_before_port", "http://name:0", true, "address"},
                      TargetCase{"port_zero", "ssh://name:0", true, "port"},
                      TargetCase{"port_too_large", "ssh://name:70000", true, "port"},
                      TargetCase{"port_empty", "ssh://name:", false, "port"},
                      TargetCase{"path_as_host", "ssh:///name", false, "/name:22"},
                      TargetCase{"no_host_ssh_only", "ssh:///name", true, "address"},
                      TargetCase{"scheme_only", "ssh://", false, "address"},
                      TargetCase{"blank", "   ", false, "address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::ssh::testing
