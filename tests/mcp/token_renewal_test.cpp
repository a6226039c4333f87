// Renewing the endpoint's access token from the settings view's service,
// over real HTTP: the old token and its sessions stop working, the new one
// works, and the endpoint file and the stored setting carry it.
#include <gtest/gtest.h>

#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "mcp/http_client.h"
#include "mcp/settings_fixture.h"
#include "services/mcp/service.h"
#include "tools/tools.h"

namespace zentora::mcp {
namespace {

using testing::ScopedEnv;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";
constexpr char kList[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

struct Endpoint {
  std::string base;  // the URL without its token
  std::string token;
};

Endpoint Split(const std::string& url) {
  auto q = url.find("?token=");
  if (q == std::string::npos) return {url, ""};
  return {url.substr(0, q), url.substr(q + 7)};
}

HttpReply Post(const Endpoint& at, const std::string& token, const std::string& body, const std::string& session = "") {
  std::vector<std::string> headers{"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                   "Authorization: Bearer " + token};
  if (!session.empty()) headers.push_back("Mcp-Session-Id: " + session);
  return Http("POST", at.base, headers, body);
}

TEST(TokenRenewal, EndsTheOldTokenAndItsSessions) {
  ScopedEnv port("ZENTORA_MCP_PORT", "0");
  ScopedEnv disabled("ZENTORA_MCP_DISABLED", nullptr);
  SettingsFixture f;
  Deps deps;
  deps.Setting = f.settings;
  auto store = f.store;
  auto engine = NewEngine(
      deps, [store] { return AllowWrite(store.get()); }, store);
  services::mcp::Service service(engine, store);
  ASSERT_TRUE(engine->Start());

  const Endpoint before = Split(service.GetStatus().url);
  ASSERT_EQ(before.token.size(), 64u);
  auto opened = Post(before, before.token, kInitialize);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string old_session = opened.Header("mcp-session-id");
  ASSERT_FALSE(old_session.empty());

  auto renewed = service.RenewAccessToken(Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().Text();
  ASSERT_TRUE(renewed->running);
  const Endpoint after = Split(renewed->url);
  EXPECT_EQ(after.token.size(), 64u);
  EXPECT_NE(after.token, before.token);

  // The old token is refused, by header and by query value.
  EXPECT_EQ(Post(after, before.token, kList, old_session).status, 401);
  EXPECT_EQ(Http("POST", after.base + "?token=" + before.token,
                 {"Content-Type: application/json", "Accept: application/json, text/event-stream"}, kInitialize)
                .status,
            401);
  // The session opened with it has ended, even under the new token.
  EXPECT_EQ(Post(after, after.token, kList, old_session).status, 404);
  // The new token opens sessions.
  auto reopened = Post(after, after.token, kInitialize);
  EXPECT_EQ(reopened.status, 200) << reopened.body;

  // What the bridge reads and what the next start uses.
  auto file = ReadStateFile();
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->token, after.token);
  EXPECT_EQ(file->url, after.base);
  secret::Manager secrets;
  EXPECT_EQ(LoadOrCreateAccessToken(Context::Background(), *store, secrets).value(), after.token);
  EXPECT_TRUE(engine->Stop(Context::Background()));
}

TEST(TokenRenewal, WhileStoppedOnlyStoresTheNewToken) {
  ScopedEnv disabled("ZENTORA_MCP_DISABLED", nullptr);
  SettingsFixture f;
  auto store = f.store;
  secret::Manager secrets;
  auto first = LoadOrCreateAccessToken(Context::Background(), *store, secrets).value();
  auto engine = NewEngine(Deps{}, nullptr, store);
  services::mcp::Service service(engine, store);
  auto renewed = service.RenewAccessToken(Context::Background());
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_FALSE(renewed->running);
  auto stored = LoadOrCreateAccessToken(Context::Background(), *store, secrets).value();
  EXPECT_NE(stored, first);
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_FALSE(ReadStateFile());
}

TEST(TokenRenewal, WithoutAnEngineIsNotReady) {
  services::mcp::Service service(nullptr, nullptr);
  auto renewed = service.RenewAccessToken(Context::Background());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().Text(), "MCP 服务未初始化");
}

}  // namespace
}  // namespace zentora::mcp
