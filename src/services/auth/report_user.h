// The signed-in user as the error reports see it: the error-report client's
// scope carries the user (ID, e-mail, name) and the tag "user_id".
#pragma once

#include <memory>
#include <string>

namespace zentora::sentryreport {
class Client;
}

namespace zentora::auth {

class ReportUser {
 public:
  virtual ~ReportUser() = default;
  // Puts the user on every later report and sets the tag "user_id" to `id`.
  virtual void Set(const std::string& id, const std::string& email, const std::string& name) = 0;
  // Empties the user and removes the tag "user_id".
  virtual void Clear() = 0;
};

// The scope of `client`; with no client (null), nothing happens.
std::shared_ptr<ReportUser> ErrorReportUser(std::shared_ptr<sentryreport::Client> client);

}  // namespace zentora::auth
