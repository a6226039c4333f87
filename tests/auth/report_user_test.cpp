/*
 * Checks that a user set through one error reporter shows up in scopes later made by its client,
 * as user fields plus a user_id tag, and that Clear takes both away.
 */
#include "services/auth/report_user.h"

#include <gtest/gtest.h>

#include "internal/sentryreport/client.h"

namespace zentora::auth {
namespace {

TEST(ErrorReportUser, SetsAndClearsUserAndTagOnTheClientsScope) {
  ErrorReportUser(nullptr)->Set("1", "a@b", "n");  // no client: nothing happens
  sentryreport::ClientOptions options;
  options.address = "http://key@127.0.0.1:9/1";
  auto client = sentryreport::Client::Create(options).value();
  // Built from the same options, so a difference between the two clients' scopes can only come
  // from which client was handed to ErrorReportUser.
  auto other = sentryreport::Client::Create(options).value();
  auto user = ErrorReportUser(client);

  user->Set("42", "u@example.com", "Ann");
  auto scope = client->NewScope();
  ASSERT_TRUE(scope.user().has_value());
  EXPECT_EQ(scope.user()->id, "42");
  EXPECT_EQ(scope.user()->email, "u@example.com");
  EXPECT_EQ(scope.user()->username, "Ann");
  EXPECT_EQ(scope.tags().at("user_id"), "42");
  EXPECT_FALSE(other->NewScope().user().has_value()) << "only the given client's scope changes";

  user->Clear();
  scope = client->NewScope();
  EXPECT_FALSE(scope.user().has_value());
  EXPECT_FALSE(scope.tags().contains("user_id"));
}

}  // namespace
}  // namespace zentora::auth
