// The terminal tools through the tool server's call wrapper against a real
// sshd on loopback: open (default size, host-key confirmation), write, read
// back (text and non-UTF-8 bytes), resize, close, close all, and the errors
// an agent meets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "instance/instance_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "mcp/tool_fixture.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Sshd;

// The node list and the open calls must use the same number, or the service would be asked for a
// node that the list lacks.
constexpr int64_t kNode = 7001;
// The complete error text for a session that was closed and also for an ID that never existed; the
// tests compare it exactly.
constexpr char kGone[] = R"({"code":1001,"message":"终端会话已关闭，请重新连接"})";

// Each test gets its own sshd, node list, settings store and terminal service, all reached through
// the registered tools.
class TerminalTools : public testing::InstanceFixture, public ToolSet {
 protected:
  // The order matters: the server must be running before Node can put its port into the list, and
  // the service must be in deps before the tools are registered with it.
  void SetUp() override {
    InstanceFixture::SetUp();
    std::string why;
    server = Sshd::Start(testing::SshdOptions{}, &why);
    // Leaving here still runs TearDown, with terminals and config not yet set.
    if (!server) ZENTORA_SKIP("no loopback sshd: " + why);
    LoginDemo();
    SetNodes(Value::array({Node(2)}));
    // Kept as a member because one test changes a setting through the same store that the service
    // was given.
    config = std::shared_ptr<appconfig::Store>(
        appconfig::Store::New(ctx, db::Queries(*settings.database)).value().release());
    terminals = std::make_shared<services::instance::InstanceService>(store, config);
    // The intervals of 30 s are longer than the 20 s that one ReadUntil may take. The times are
    // set before the first terminal opens.
    terminals->SetTerminalTimes({.read_wait = 500ms,
                                 .keepalive_interval = 30s,
                                 .keepalive_answer = 10s,
                                 .keepalive_misses = 3,
                                 .ended_kept = 120s,
                                 .janitor_interval = 30s,
                                 .idle_limit = 30min,
                                 .connect_limit = 15s});
    deps->Instance = terminals;
    RegisterAll(registry, deps);
  }
  // Sessions are closed while the sshd is still up. Then both references held here to the service
  // are dropped, the server goes, and the base fixture, which was set up first, comes down last.
  void TearDown() override {
    // Null when SetUp ended before it built the service.
    if (terminals) terminals->CloseAllTerminals();
    deps->Instance.reset();
    terminals.reset();
    server.reset();
    InstanceFixture::TearDown();
  }

  using Value = json::Value;
  // Builds a list entry that points at the running sshd with the login it accepts. Only the status
  // varies: 2 can be opened, 8 is refused. It needs server to be set.
  Value Node(int status) {
    return Value{
        {"status", status},
        {"displayID", "ins-7001"},
        {"node",
         {{"id", kNode}, {"url", "ssh://127.0.0.1:" + std::to_string(server->port())}, {"ports", Value::array()}}},
        {"sshAuths",
         Value::array({Value{{"BaseOn", {{"Cred", {{"user", Sshd::kUser}, {"password", Sshd::kPassword}}}}}}})}};
  }

  // This overload hides the one in ToolSet, so the qualified name is needed to reach it; a plain
  // Call would pick this function again.
  ToolResult Call(std::string_view tool, const Value& args) { return ToolSet::Call(tool, args.dump()); }

  // Opens a terminal that is expected to succeed and returns its session ID. On an error it
  // records a failure and returns an empty string, so the test continues and its later calls fail
  // too.
  std::string Open(const Value& args) {
    auto r = Call("terminal_open", args);
    EXPECT_FALSE(r.isError) << r.text;
    if (r.isError) return "";
    auto v = json::Parse(r.text).value();
    EXPECT_EQ(v["address"], "127.0.0.1:" + std::to_string(server->port())) << r.text;
    EXPECT_FALSE(v["sessionId"].get<std::string>().empty()) << r.text;
    return v["sessionId"].get<std::string>();
  }

  // Reads through the tool until `done` holds for everything read so far
  // (text and base64 output joined as bytes), the session closes, or 20 s
  // pass. Every read's result has both data members.
  std::string ReadUntil(const std::string& id, const std::function<bool(const std::string&)>& done,
                        bool* saw_base64 = nullptr) {
    std::string out;
    // A steady clock keeps the limit right if the system time is changed. It is checked only
    // between reads, so a read in progress can run past it.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = Call("terminal_read", Value{{"sessionId", id}});
      EXPECT_FALSE(r.isError) << r.text;
      if (r.isError) break;
      auto v = json::Parse(r.text).value();
      EXPECT_TRUE(v.contains("data") && v.contains("dataBase64")) << r.text;
      const auto text = v["data"].get<std::string>();
      const auto b64 = v["dataBase64"].get<std::string>();
      // One read delivers its output as text or as base64, not as both; otherwise the order of the
      // two parts would be unknown when they are joined.
      EXPECT_TRUE(text.empty() || b64.empty()) << r.text;
      out += text;
      if (!b64.empty()) {
        // A decoding failure leaves a visible marker in the collected output instead of silently
        // losing bytes.
        out += encoding::Base64Decode(b64).value_or("<bad base64>");
        if (saw_base64) *saw_base64 = true;
      }
      // Tested after the new bytes are appended, so the last output of a closing session is kept,
      // and text split over two reads is still found.
      if (v["closed"] == true || done(out)) break;
    }
    return out;
  }
  // Asks the shell for its size and waits for the answer "rows cols".
  void ExpectSize(const std::string& id, const std::string& tag, const std::string& rows_cols) {
    // The shell's echo of this line contains the literal $(stty size), so only the executed
    // command can produce the tag followed by numbers. stty prints rows first: 120 columns by 32
    // rows give "32 120".
    auto w = Call("terminal_write", Value{{"sessionId", id}, {"data", "echo " + tag + "$(stty size)\n"}});
    ASSERT_FALSE(w.isError) << w.text;
    // The terminal turns the newline into \r\n. Including it stops "5 2" from matching the start
    // of "5 20".
    const std::string want = tag + rows_cols + "\r\n";
    auto all = ReadUntil(id, [&](const std::string& s) { return s.find(want) != std::string::npos; });
    EXPECT_NE(all.find(want), std::string::npos) << all;
  }

  Context ctx = Context::Background();
  // Declared before xdg, which uses its path; members are destroyed in reverse, so the folder
  // outlasts the environment setting.
  testing::TempDir config_home;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.path().c_str()};
  std::unique_ptr<Sshd> server;
  std::shared_ptr<appconfig::Store> config;
  std::shared_ptr<services::instance::InstanceService> terminals;
};

TEST_F(TerminalTools, OpenWriteReadResizeAndClose) {
  // No size given: the promised 120 x 32.
  auto id = Open(Value{{"id", kNode}});
  ExpectSize(id, "open:", "32 120");

  // The echoed command shows $((6*7)), so finding 42-tool proves that the shell ran it.
  auto w = Call("terminal_write", Value{{"sessionId", id}, {"data", "echo $((6*7))-tool\n"}});
  EXPECT_EQ(Shown(w), R"({"ok":true})");
  auto all = ReadUntil(id, [](const std::string& s) { return s.find("42-tool") != std::string::npos; });
  EXPECT_NE(all.find("42-tool"), std::string::npos) << all;

  EXPECT_EQ(Shown(Call("terminal_resize", Value{{"sessionId", id}, {"cols", 100}, {"rows", 40}})), R"({"ok":true})");
  ExpectSize(id, "resized:", "40 100");
  // Out-of-range sizes reach the service, which clamps them.
  EXPECT_EQ(Shown(Call("terminal_resize", Value{{"sessionId", " " + id + " "}, {"cols", -3}, {"rows", 5}})),
            R"({"ok":true})");
  // The 5 rows were kept and the -3 columns became 2.
  ExpectSize(id, "clamped:", "5 2");

  EXPECT_EQ(Shown(Call("terminal_close", Value{{"sessionId", id}})), R"({"ok":true})");
  // Every call on the closed ID gets the same error, including a second close.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Value>>{
           {"terminal_read", Value{{"sessionId", id}}},
           {"terminal_write", Value{{"sessionId", id}, {"data", "x"}}},
           {"terminal_resize", Value{{"sessionId", id}, {"cols", 10}, {"rows", 10}}},
           {"terminal_close", Value{{"sessionId", id}}}}) {
    EXPECT_EQ(Shown(Call(tool, args)), std::string("error: ") + kGone) << tool;
  }
}

TEST_F(TerminalTools, AGivenSizeIsUsedAndTheSessionIdIsTrimmed) {
  auto id = Open(Value{{"id", kNode}, {"cols", 90}, {"rows", 20}});
  // Blanks and a tab surround the ID here, and blanks again in the read below, so both tools have
  // to trim it.
  auto w = Call("terminal_write", Value{{"sessionId", "  " + id + "\t"}, {"data", "echo tag$(stty size)\n"}});
  ASSERT_FALSE(w.isError) << w.text;
  auto all = ReadUntil("  " + id + " ", [](const std::string& s) { return s.find("tag20 90") != std::string::npos; });
  EXPECT_NE(all.find("tag20 90\r\n"), std::string::npos) << all;
}

TEST_F(TerminalTools, OutputThatIsNotUTF8ComesBackAsBase64) {
  auto id = Open(Value{{"id", kNode}});
  // The doubled backslashes send the octal escapes as plain text, and the remote printf turns them
  // into the bytes FF and FE, which cannot occur in UTF-8. The echoed command therefore does not
  // match.
  ASSERT_FALSE(Call("terminal_write", Value{{"sessionId", id}, {"data", "printf 'raw:\\377\\376:end\\n'\n"}}).isError);
  bool base64 = false;
  auto all = ReadUntil(
      id, [](const std::string& s) { return s.find("raw:\xff\xfe:end") != std::string::npos; }, &base64);
  EXPECT_NE(all.find("raw:\xff\xfe:end"), std::string::npos);
  // Finding the bytes is not enough; they must have arrived through dataBase64.
  EXPECT_TRUE(base64);
}

TEST_F(TerminalTools, ANewHostKeyWaitsForTheUsersFingerprint) {
  // Other tests open without a fingerprint because host keys are trusted by default; this must be
  // off before the first open.
  ASSERT_TRUE(config->Set(ctx, "terminal.auto_trust_host_key", "off"));
  auto first = Call("terminal_open", Value{{"id", kNode}});
  ASSERT_FALSE(first.isError) << first.text;
  auto v = json::Parse(first.text).value();
  // An unconfirmed key is not an error: the result has an empty session ID and the fingerprint to
  // confirm.
  EXPECT_EQ(v["sessionId"], "");
  const std::string fp = v["fingerprint"].get<std::string>();
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u) << first.text;
  // The fingerprint the user confirmed opens the session.
  auto id = Open(Value{{"id", kNode}, {"trustedFingerprint", fp}});
  ExpectSize(id, "trusted:", "32 120");
}

TEST_F(TerminalTools, CloseAllEndsEverySession) {
  // Two sessions on one node, so closing only the latest or one per node would be noticed.
  auto a = Open(Value{{"id", kNode}});
  auto b = Open(Value{{"id", kNode}});
  EXPECT_EQ(Shown(Call("terminal_close_all", Value::object())), R"({"ok":true})");
  for (const auto& id : {a, b}) {
    EXPECT_EQ(Shown(Call("terminal_read", Value{{"sessionId", id}})), std::string("error: ") + kGone);
  }
  // Nothing is left to close; closing all again still succeeds.
  EXPECT_EQ(Shown(Call("terminal_close_all", Value::object())), R"({"ok":true})");
}

TEST_F(TerminalTools, ServiceRefusalsReachTheAgentAsTheirJSONText) {
  // Replaces the list from SetUp, so the same node ID now has a status that cannot be opened.
  SetNodes(Value::array({Node(8)}));  // paused
  auto r = Call("terminal_open", Value{{"id", kNode}});
  ASSERT_TRUE(r.isError);
  // The error text has to parse as JSON by itself, with no words around it, so that an agent can
  // read the code.
  auto v = json::Parse(r.text);
  ASSERT_TRUE(v) << r.text;
  EXPECT_EQ((*v)["code"], 1001) << r.text;
  EXPECT_EQ(Shown(Call("terminal_read", Value{{"sessionId", "no-such-session"}})), std::string("error: ") + kGone);
  // The input is 64 KiB plus one byte. The session does not exist either, yet the length error
  // comes back, so the length is checked first.
  auto long_input = Call("terminal_write", Value{{"sessionId", "no-such-session"}, {"data", std::string(65537, 'x')}});
  EXPECT_EQ(Shown(long_input), R"(error: {"code":1001,"message":"单次终端输入过长，请分段粘贴"})");
}

TEST_F(TerminalTools, WithWritingOffEveryTerminalToolIsRefusedAndNothingOpens) {
  // Opened while writing is allowed, so the refusals below concern a live session.
  auto id = Open(Value{{"id", kNode}});
  writing = false;
  const std::string gate = "error: " + std::string(kWriteGateText);
  EXPECT_EQ(Shown(Call("terminal_open", Value{{"id", kNode}})), gate);
  EXPECT_EQ(Shown(Call("terminal_read", Value{{"sessionId", id}})), gate);
  // Had this input reached the shell, it would have ended the session, and the size check at the
  // end would fail.
  EXPECT_EQ(Shown(Call("terminal_write", Value{{"sessionId", id}, {"data", "exit\n"}})), gate);
  EXPECT_EQ(Shown(Call("terminal_close_all", Value::object())), gate);
  // The session is still there once writing is allowed again.
  writing = true;
  ExpectSize(id, "still:", "32 120");
}

}  // namespace
}  // namespace zentora::mcp
