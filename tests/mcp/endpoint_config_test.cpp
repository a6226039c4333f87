// The tool endpoint's setup: its endpoint file, its port, the switches and
// the stdio command, the settings service, and a renewed access token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mcp/endpoint_fixture.h"

namespace zentora::mcp {
namespace {

// ---------------------------------------------------------------- endpoint file

std::string FileText(const std::filesystem::path& p) { return paths::ReadFile(p).value_or("<missing>"); }

// The whole text is compared, so key order, indentation and the last newline count too. Port and
// token come from the fixture, which took them from the engine's status URL, so the test also
// shows that the file and the status agree.
TEST_F(EndpointTest, TheEndpointFileHoldsExactlyTheseLines) {
  auto path = StateFilePath().value();
  const std::string port = std::to_string(Port());
  EXPECT_EQ(FileText(path), "{\n  \"url\": \"http://127.0.0.1:" + port + "/mcp\",\n  \"port\": " + port +
                                ",\n  \"pid\": " + std::to_string(::getpid()) +
                                ",\n  \"transport\": \"streamable-http\",\n  \"token\": \"" + token_ + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. With 0600 here and 0700 on the
  // directory, only the owner can read the token.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(token_.size(), 64u);
}

// Two rounds with one engine: the file it wrote itself goes at Stop, then a file with another pid
// is put in its place while the engine runs, and Stop must leave that one byte for byte.
TEST_F(EndpointTest, StopRemovesTheFileOnlyWhenItNamesThisProcess) {
  auto path = StateFilePath().value();
  ASSERT_TRUE(engine_->Stop(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(engine_->Start());
  const std::string foreign = EndpointFileText({"http://127.0.0.1:1/mcp", 1, ::getpid() + 1, "streamable-http", "t"});
  ASSERT_TRUE(paths::WriteFileAtomic(path, foreign, 0600));
  ASSERT_TRUE(engine_->Stop(Context::Background()));
  EXPECT_EQ(FileText(path), foreign);
}

TEST_F(EndpointTest, TheAccessTokenSurvivesARestartAndIsStoredEncrypted) {
  ASSERT_TRUE(engine_->Stop(Context::Background()));
  engine_.reset();
  StartEngine();
  auto stored = f_.store->Get("mcp.access_token").value_or("");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  // The prefix alone would not show that the token is hidden, so its plain text must not appear
  // anywhere in the stored value either.
  EXPECT_EQ(stored.find(token_), std::string::npos);
  EXPECT_EQ(ReadStateFile().value().token, token_);
  EXPECT_EQ(Post(InitializeBody()).status, 200);
}

// The URL holds both the port and the token, so one comparison covers both. The fixture asks for
// port 0, so a second listener would most likely show up as another port.
TEST_F(EndpointTest, StartWhileRunningChangesNothing) {
  const auto before = engine_->GetStatus();
  ASSERT_TRUE(engine_->Start());
  EXPECT_EQ(engine_->GetStatus().url, before.url);
}

// The test keeps a listening socket open for its whole run and asks the engine for that same port.
// Start must still succeed on another port, and the status and the endpoint file must both name
// the port really used.
TEST(EndpointPort, ATakenPortFallsBackToAFreeOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at zero, so bind picks a free port, which getsockname then writes
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  SettingsFixture f;
  ScopedEnv port("ZENTORA_MCP_PORT", taken.c_str());
  auto engine = NewEngine({}, nullptr, f.store);
  ASSERT_TRUE(engine->Start());
  const auto status = engine->GetStatus();
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.url.starts_with("http://127.0.0.1:")) << status.url;
  // The closing slash ends the number: with 4000 taken, a search without it would also hit a valid
  // fallback to 40001.
  EXPECT_EQ(status.url.find("127.0.0.1:" + taken + "/"), std::string::npos) << status.url;
  EXPECT_NE(ReadStateFile().value().port, std::stoi(taken));
  EXPECT_NE(status.url.find(":" + std::to_string(ReadStateFile().value().port) + "/mcp?token="), std::string::npos);
  (void)engine->Stop(Context::Background());
  ::close(fd);
}

// ---------------------------------------------------------------- switches

struct PortCase {
  const char* value;  // null: unset
  int want;
  // gtest prints the parameter through this operator. A null char pointer must not be streamed, so
  // a word stands in for it.
  friend std::ostream& operator<<(std::ostream& os, const PortCase& c) { return os << (c.value ? c.value : "unset"); }
};
class ConfiguredPorts : public ::testing::TestWithParam<PortCase> {};
TEST_P(ConfiguredPorts, ReadTheEnvironment) {
  ScopedEnv env("ZENTORA_MCP_PORT", GetParam().value);
  EXPECT_EQ(ConfiguredPort(), GetParam().want);
}
// Text that is no number and numbers outside 0 to 65535 give the default 9033: 70000 is too large,
// -1 too small. Blanks around a number are dropped, so " 8080 " gives 8080. 0 is kept as a value
// of its own, and other tests use it to get any free port.
INSTANTIATE_TEST_SUITE_P(Table, ConfiguredPorts,
                         ::testing::Values(PortCase{nullptr, 9033}, PortCase{"70000", 9033}, PortCase{"-1", 9033},
                                           PortCase{"abc", 9033}, PortCase{"", 9033}, PortCase{"0", 0},
                                           PortCase{" 8080 ", 8080}, PortCase{"65535", 65535}));

struct SwitchCase {
  const char* name;
  const char* disabled_env;  // null: unset
  const char* enabled;       // stored mcp.enabled, null: absent
  const char* allow_write;   // stored mcp.allow_write, null: absent
  bool want_enabled;
  bool want_allow_write;
  friend std::ostream& operator<<(std::ostream& os, const SwitchCase& c) { return os << c.name; }
};
class Switches : public ::testing::TestWithParam<SwitchCase> {};
TEST_P(Switches, ReadTheSettingsAndTheEnvironment) {
  const auto& c = GetParam();
  SettingsFixture f;
  ScopedEnv env("ZENTORA_MCP_DISABLED", c.disabled_env);
  if (c.enabled) {
    ASSERT_TRUE(f.store->Set(f.ctx, "mcp.enabled", c.enabled));
  }
  if (c.allow_write) {
    ASSERT_TRUE(f.store->Set(f.ctx, "mcp.allow_write", c.allow_write));
  }
  EXPECT_EQ(Enabled(f.store.get()), c.want_enabled);
  EXPECT_EQ(AllowWrite(f.store.get()), c.want_allow_write);
}
// "FALSE" and " 0 " read as false, so the setting decides; "no" does not, so it counts as
// disabled, and "1" wins over a stored "true". In the stored switches an unknown word gives the
// default, and the two defaults differ: "yes" leaves the endpoint on, "on" leaves writing off.
// Blanks and case do not matter, as " T " shows.
INSTANTIATE_TEST_SUITE_P(
    Table, Switches,
    ::testing::Values(SwitchCase{"defaults", nullptr, nullptr, nullptr, true, false},
                      SwitchCase{"disabled_FALSE_leaves_it_to_the_setting", "FALSE", nullptr, nullptr, true, false},
                      SwitchCase{"disabled_blank_zero_leaves_it_to_the_setting", " 0 ", nullptr, nullptr, true, false},
                      SwitchCase{"disabled_no_keeps_it_off", "no", nullptr, nullptr, false, false},
                      SwitchCase{"disabled_1_keeps_it_off", "1", "true", nullptr, false, false},
                      SwitchCase{"enabled_yes_reads_as_the_default", nullptr, "yes", nullptr, true, false},
                      SwitchCase{"enabled_False_is_off", nullptr, "False", nullptr, false, false},
                      SwitchCase{"allow_write_on_reads_as_false", nullptr, nullptr, "on", true, false},
                      SwitchCase{"allow_write_T_is_true", nullptr, nullptr, " T ", true, true},
                      SwitchCase{"allow_write_TRUE_is_true", nullptr, nullptr, "TRUE", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing store is not treated like an empty one, for which Enabled gives true.
TEST(Switches, WithoutAStoreTheEndpointIsOff) {
  EXPECT_FALSE(Enabled(nullptr));
  EXPECT_FALSE(AllowWrite(nullptr));
}

// ---------------------------------------------------------------- stdio command

TEST(StdioCommand, QuotesAPathWithBlanksAsOneShellWord) {
  EXPECT_EQ(ShellQuote("/opt/quorrel/quorrel"), "/opt/quorrel/quorrel");
  EXPECT_EQ(ShellQuote("/home/a b/Quorrel App/quorrel"), "'/home/a b/Quorrel App/quorrel'");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(ShellQuote("/tmp/it's/q"), "'/tmp/it'\\''s/q'");
  EXPECT_EQ(ShellQuote("/tmp/$HOME;rm"), "'/tmp/$HOME;rm'");
}

TEST(StdioCommand, IsTheRunningExecutableWithTheSwitch) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(StdioCommand(), exe.string() + " --mcp-stdio");
}

// ---------------------------------------------------------------- settings service

TEST(ToolServerService, WithoutAnEngineReportsOnlyTheTransport) {
  services::mcp::Service service(nullptr, nullptr);
  EXPECT_EQ(
      json::Encode(service.GetStatus()).value(),
      R"({"running":false,"allowWrite":false,"url":"","transport":"streamable-http","stdioCommand":"","readTools":0,"writeTools":0})");
  auto set = service.SetEnabled(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "MCP 服务未初始化");
  EXPECT_EQ(service.SetAllowWrite(true).error().Text(), "MCP 服务未初始化");
}

TEST(ToolServerService, SwitchesAreStoredAndTheEndpointFollows) {
  SettingsFixture f;
  ScopedEnv port("ZENTORA_MCP_PORT", "0");
  ScopedEnv disabled("ZENTORA_MCP_DISABLED", "1");
  auto store = f.store;
  // The lambda holds its own copy of the store pointer and reads the setting at each call, so a
  // switch stored by the service is seen without a new engine.
  auto engine = NewEngine(
      {}, [store] { return AllowWrite(store.get()); }, store);
  services::mcp::Service service(engine, store);

  EXPECT_FALSE(service.GetStatus().running);  // the environment keeps it from starting on its own
  // An explicit switch starts the endpoint even though ZENTORA_MCP_DISABLED is still 1.
  auto on = service.SetEnabled(true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->running);
  EXPECT_EQ(f.store->Get("mcp.enabled").value_or(""), "true");
  EXPECT_TRUE(std::filesystem::exists(StateFilePath().value()));

  auto write = service.SetAllowWrite(true);
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->allowWrite);
  EXPECT_EQ(f.store->Get("mcp.allow_write").value_or(""), "true");

  auto off = service.SetEnabled(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->running);
  EXPECT_EQ(off->url, "");
  EXPECT_EQ(f.store->Get("mcp.enabled").value_or(""), "false");
  EXPECT_FALSE(std::filesystem::exists(StateFilePath().value()));
}

// Nothing here calls Start: with the variable unset and no stored setting the endpoint counts as
// enabled, and asking for the status is what starts it.
TEST(ToolServerService, GetStatusStartsAnEnabledEndpoint) {
  SettingsFixture f;
  ScopedEnv port("ZENTORA_MCP_PORT", "0");
  ScopedEnv disabled("ZENTORA_MCP_DISABLED", nullptr);
  auto engine = NewEngine({}, nullptr, f.store);
  services::mcp::Service service(engine, f.store);
  auto status = service.GetStatus();
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.allowWrite);
  EXPECT_EQ(status.readTools, 30);
  // The write tools are counted although writing is off.
  EXPECT_EQ(status.writeTools, 40);
  EXPECT_EQ(status.transport, "streamable-http");
  (void)engine->Stop(Context::Background());
}

// ---------------------------------------------------------------- token renewal

// A renewed token: the former one opens nothing from the next request on,
// and ending the sessions it opened leaves none of them usable.
TEST(EndpointToken, ARenewedTokenRefusesTheFormerAndItsSessions) {
  // The server and its sessions are put together without an Engine, so that the token swap and the
  // end of the sessions can run as two separate steps.
  Registry registry([] { return false; });
  ToolList tools;
  tools.listing = ListTools({});
  Sessions sessions(registry, tools, tools, nullptr, {});
  auto server = StartLoopbackServer(NewEndpointServer(sessions, "former"), "127.0.0.1", 0, nullptr);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/mcp";
  auto post = [&](const std::string& token, const std::string& session, const std::string& body) {
    std::vector<std::string> headers = {kJSON, kAccept, "Authorization: Bearer " + token};
    if (!session.empty()) headers.push_back("Mcp-Session-Id: " + session);
    return Http("POST", base, headers, body);
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  auto opened = post("former", "", InitializeBody());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = opened.Header("mcp-session-id");
  ASSERT_EQ(post("former", session, ping).status, 200);

  (*server)->ReplaceToken("renewed");
  // This comes after the swap. In the other order, a request with the former token could open a
  // new session between the two calls, and that session would outlive both.
  sessions.EndAll();
  EXPECT_EQ(post("former", session, ping).status, 401);
  // The different status tells the two checks apart: the former token is already refused with 401,
  // while the new one gets as far as the session lookup and finds nothing.
  EXPECT_EQ(post("renewed", session, ping).status, 404);
  auto again = post("renewed", "", InitializeBody());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(sessions.Count(), 1u);
  EXPECT_TRUE((*server)->Stop(Context::Background()));
}

}  // namespace
}  // namespace zentora::mcp
