// The endpoint's access token against tokens that are almost it: only the
// whole token, byte for byte, opens the endpoint, whether it comes as a
// bearer header or as the query member.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "mcp/http_client.h"
#include "mcp/settings_fixture.h"
#include "tools/tools.h"

namespace zentora::mcp {
namespace {

using testing::ScopedEnv;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The byte at `i` made another hex digit.
std::string Flipped(std::string token, size_t i) {
  // A '0' becomes '1' and any other digit becomes '0', so the result always differs from the input
  // while keeping its length and staying hexadecimal. The index must lie within the token.
  token[i] = token[i] == '0' ? '1' : '0';
  return token;
}

// The token is known only once the engine runs, so a case holds a function that derives the wrong
// token from the real one. The lambdas in the table capture nothing and therefore convert to plain
// function pointers.
struct TokenCase {
  const char* name;
  std::string (*make)(const std::string& token);
  friend std::ostream& operator<<(std::ostream& os, const TokenCase& c) { return os << c.name; }
};

// Starts a real engine for each case and takes the address and token from the URL it reports, so
// requests go over HTTP just as a client's would.
class AccessToken : public ::testing::TestWithParam<TokenCase> {
 protected:
  void SetUp() override {
    Deps deps;
    deps.Setting = f_.settings;
    auto store = f_.store;
    engine_ = NewEngine(
        deps, [store] { return AllowWrite(store.get()); }, store);
    ASSERT_TRUE(engine_->Start());
    auto url = SplitEndpointURL(engine_->GetStatus().url);
    ASSERT_FALSE(url.token.empty()) << url.base;
    base_ = url.base;
    token_ = url.token;
    // The cases cut, double and index the token, so its length is pinned before they run.
    ASSERT_EQ(token_.size(), 64u);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when engine_ may still be null.
    if (engine_) (void)engine_->Stop(Context::Background());
  }

  // Sends the same initialize request each time. Only the query and the extra headers vary, so a
  // different answer can come only from the way the token was given.
  HttpReply Initialize(const std::string& query, std::vector<std::string> headers) {
    headers.insert(headers.end(), {"Content-Type: application/json", "Accept: application/json, text/event-stream"});
    return Http("POST", base_ + query, headers, kInitialize);
  }

  // Port 0 asks the system for a free port, so parallel runs don't collide. The real port is then
  // known only from the engine's status URL.
  ScopedEnv port_{"ZENTORA_MCP_PORT", "0"};
  ScopedEnv disabled_{"ZENTORA_MCP_DISABLED", nullptr};
  SettingsFixture f_;
  std::shared_ptr<Engine> engine_;
  std::string base_;
  std::string token_;
};

TEST_P(AccessToken, ThatIsNotTheTokenIsRefusedAsBearerAndAsQuery) {
  const std::string given = GetParam().make(token_);
  // Catches a case whose function happens to return the real token, which would make the refusals
  // below meaningless.
  ASSERT_NE(given, token_);
  const std::string refused = "Unauthorized: missing or wrong access token\n";

  auto bearer = Initialize("", {"Authorization: Bearer " + given});
  EXPECT_EQ(bearer.status, 401) << bearer.body;
  EXPECT_EQ(bearer.body, refused);

  // No Authorization header this time, so the query member alone decides.
  auto query = Initialize("?token=" + given, {});
  EXPECT_EQ(query.status, 401) << query.body;
  EXPECT_EQ(query.body, refused);

  // The same request with the real token passes, so the refusal above was
  // the token's and nothing else's.
  EXPECT_EQ(Initialize("?token=" + token_, {}).status, 200);
  EXPECT_EQ(Initialize("", {"Authorization: Bearer " + token_}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessToken,
    ::testing::Values(
        TokenCase{"empty", [](const std::string&) { return std::string(); }},
        TokenCase{"first_byte", [](const std::string& t) { return t.substr(0, 1); }},
        TokenCase{"half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        TokenCase{"all_but_the_last_byte", [](const std::string& t) { return t.substr(0, t.size() - 1); }},
        TokenCase{"one_byte_longer", [](const std::string& t) { return t + "0"; }},
        TokenCase{"twice_the_token", [](const std::string& t) { return t + t; }},
        TokenCase{"same_length_first_byte_differs", [](const std::string& t) { return Flipped(t, 0); }},
        TokenCase{"same_length_last_byte_differs", [](const std::string& t) { return Flipped(t, t.size() - 1); }},
        TokenCase{"same_length_other_case",
                  [](const std::string& t) {
                    // Turns a to f into A to F. The value would be the same number in hexadecimal,
                    // yet it must be refused, because the token is compared as text.
                    std::string upper = t;
                    // toupper() is undefined for negative values other than EOF, hence the cast to
                    // unsigned char first.
                    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    // A token of digits only has no other case; make one differ.
                    return upper == t ? Flipped(t, 0) : upper;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::mcp
