// The main API called for the signed-in user: the one place that reads the
// login token, refuses a call when no one is signed in, and sends the token
// as the request's `Authorization` header.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/httpclient/client.h"
#include "services/auth/token_store.h"

namespace zentora::auth {

inline constexpr std::string_view kMsgNotLoggedIn = "未登录，请重新登录";

// 1002 "未登录，请重新登录".
Error NotLoggedIn();

// An API client bound to the token store. Cheap to copy; thread-safe, as the
// client and the store are.
class SignedInClient {
 public:
  // `store` may be null: every call is then refused as not signed in.
  SignedInClient(std::shared_ptr<TokenStore> store, httpclient::Client client)
      : store_(std::move(store)), client_(std::move(client)) {}

  // The stored login token trimmed of white space; NotLoggedIn() when there
  // is no store, the token cannot be loaded or it is blank.
  Result<std::string> Token(const Context& ctx) const;

  // `req` with its `Authorization` set to "Bearer " and the trimmed token
  // (replacing any of the caller's), or Token()'s refusal.
  Result<httpclient::Request> Authorize(const Context& ctx, httpclient::Request req) const;

  // One authorized call; refused with NotLoggedIn() before anything is sent
  // when there is no token. Otherwise as the client's own Do and DoValue.
  Result<void> Do(const Context& ctx, std::string_view method, httpclient::Request req,
                  const httpclient::Destination& dest) const;
  Result<json::Value> DoValue(const Context& ctx, std::string_view method, httpclient::Request req) const;

  // The client underneath, for the calls that go out without the token.
  const httpclient::Client& client() const { return client_; }

 private:
  std::shared_ptr<TokenStore> store_;
  httpclient::Client client_;
};

}  // namespace zentora::auth
