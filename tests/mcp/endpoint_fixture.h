// The endpoint suites' fixture: a running tool engine on a loopback port with
// every tool and one that waits for its cancellation, and the requests that
// talk to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "internal/mcp/http.h"
#include "internal/mcp/listener.h"
#include "mcp/http_client.h"
#include "mcp/settings_fixture.h"
#include "services/mcp/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

using testing::ScopedEnv;

inline constexpr char kJSON[] = "Content-Type: application/json";
inline constexpr char kAccept[] = "Accept: application/json, text/event-stream";

// The version is pasted into the JSON as it stands, so it must need no escaping.
inline std::string InitializeBody(const std::string& version = "2025-06-18") {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// The one message of an event-stream reply.
inline json::Value EventMessage(const std::string& body) {
  const std::string prefix = "event: message\ndata: ";
  EXPECT_TRUE(body.starts_with(prefix)) << body;
  EXPECT_TRUE(body.ends_with("\n\n")) << body;
  // The 2 is the length of the closing blank line: "event: message\ndata: {}\n\n" leaves "{}" to
  // parse.
  return json::Parse(body.substr(prefix.size(), body.size() - prefix.size() - 2)).value();
}

// A test tool that runs until its call is cancelled.
struct Blocker {
  // Guards the three flags below, which the running tool writes and the test reads.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool saw_cancel = false;
  bool finished = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(); }

  void StartEngine() {
    EngineOptions options;
    options.clock = &clock_;
    Deps deps;
    deps.Setting = f_.settings;
    options.register_tools = [this, deps](Registry& r) {
      RegisterAll(r, std::make_shared<const Deps>(deps));
      r.Add(Tool{"test_block", "block", "waits for its cancellation", false, ObjectSchema({}, {}),
                 [this](const Context& ctx, const Args&) -> Result<Reply> {
                   {
                     // The lock ends with this inner block, before the wait, so that a test can
                     // take the mutex while the tool is still running.
                     std::lock_guard lock(blocker_.mu);
                     blocker_.started = true;
                   }
                   blocker_.cv.notify_all();
                   ctx.WaitFor(std::chrono::seconds(20));
                   std::lock_guard lock(blocker_.mu);
                   // If the 20 seconds pass without a cancellation, Done is false and so is the
                   // flag, which tells a real cancellation from a wait that ran out. Err is read
                   // only once Done holds.
                   blocker_.saw_cancel = ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled);
                   blocker_.finished = true;
                   blocker_.cv.notify_all();
                   return Reply();
                 }});
    };
    auto store = f_.store;
    // The write switch is read from the store at each call, so a test can change it while the
    // engine runs.
    engine_ = Engine::New([store] { return AllowWrite(store.get()); }, store, options);
    ASSERT_TRUE(engine_->Start());
    auto url = SplitEndpointURL(engine_->GetStatus().url);
    ASSERT_FALSE(url.token.empty()) << url.base;
    base_ = url.base;
    token_ = url.token;
  }

  std::string Bearer() const { return "Authorization: Bearer " + token_; }
  int Port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }

  HttpReply Post(const std::string& body, std::vector<std::string> headers = {}) {
    headers.insert(headers.end(), {kJSON, kAccept, Bearer()});
    return Http("POST", base_, headers, body);
  }
  std::string Initialize(const std::string& version = "2025-06-18") {
    auto r = Post(InitializeBody(version));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Header("mcp-session-id");
  }
  // Only for requests that are answered with a message. Refusals and notifications have no event
  // to parse, so tests send those with Post.
  json::Value Request(const std::string& session, const std::string& body) {
    auto r = Post(body, {"Mcp-Session-Id: " + session});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/event-stream");
    return EventMessage(r.body);
  }
  std::vector<std::string> ListedTools(const std::string& session) {
    auto m = Request(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    std::vector<std::string> names;
    for (const auto& t : m["result"]["tools"]) names.push_back(t["name"]);
    return names;
  }

  // Member order matters. Members are built from top to bottom and destroyed in reverse, so the
  // environment is set before the engine starts, and the clock and the blocker, which the engine
  // reaches through pointers, are still there when engine_ is released.
  ScopedEnv port_{"ZENTORA_MCP_PORT", "0"};
  ScopedEnv disabled_{"ZENTORA_MCP_DISABLED", nullptr};
  SettingsFixture f_;
  FakeClock clock_;
  Blocker blocker_;
  std::shared_ptr<Engine> engine_;
  std::string base_;
  std::string token_;
};

}  // namespace zentora::mcp
