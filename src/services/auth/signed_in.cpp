/*
 * Gates main API calls on a stored login: Do and DoValue pass the request through Authorize, which
 * takes the token from Token, so a refusal returns before the client is called.
 */
#include "services/auth/signed_in.h"

#include "base/strings.h"
#include "internal/apperr/apperr.h"

namespace zentora::auth {

Error NotLoggedIn() { return Error::Coded(apperr::kUnauthorized, std::string(kMsgNotLoggedIn)); }

Result<std::string> SignedInClient::Token(const Context& ctx) const {
  if (!store_) return Fail(NotLoggedIn());
  auto loaded = store_->Load(ctx);
  if (!loaded) return Fail(NotLoggedIn());
  // `token` may only view the text held in `loaded`, so it is copied into a string of its own on
  // return.
  auto token = strings::TrimSpace(*loaded);
  if (token.empty()) return Fail(NotLoggedIn());
  return std::string(token);
}

Result<httpclient::Request> SignedInClient::Authorize(const Context& ctx, httpclient::Request req) const {
  auto token = TRY(Token(ctx));
  // Assigning through operator[] overwrites an existing entry; `req` is this method's own copy, so
  // the caller's request stays as it was.
  req.Headers["Authorization"] = "Bearer " + token;
  return req;
}

Result<void> SignedInClient::Do(const Context& ctx, std::string_view method, httpclient::Request req,
                                const httpclient::Destination& dest) const {
  auto authorized = TRY(Authorize(ctx, std::move(req)));
  return client_.Do(ctx, method, std::move(authorized), dest);
}

Result<json::Value> SignedInClient::DoValue(const Context& ctx, std::string_view method,
                                            httpclient::Request req) const {
  auto authorized = TRY(Authorize(ctx, std::move(req)));
  return client_.DoValue(ctx, method, std::move(authorized));
}

}  // namespace zentora::auth
