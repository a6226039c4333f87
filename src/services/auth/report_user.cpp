/*
 * Forwards the signed-in user to the scope of an error-report client. Set writes the user and the
 * tag "user_id" together, and Clear removes both, so the two never name different people.
 */
#include "services/auth/report_user.h"

#include "internal/sentryreport/report.h"

namespace zentora::auth {
namespace {

// The scope of one error-report client; nothing happens without one.
class ScopeReportUser final : public ReportUser {
 public:
  explicit ScopeReportUser(std::shared_ptr<sentryreport::Client> client) : client_(std::move(client)) {}

  void Set(const std::string& id, const std::string& email, const std::string& name) override {
    if (!client_) return;
    client_->ConfigureScope([&](sentryreport::Scope& scope) {
      scope.SetUser(sentryreport::User{.id = id, .email = email, .username = name});
      scope.SetTag("user_id", id);
    });
  }
  void Clear() override {
    if (!client_) return;
    client_->ConfigureScope([](sentryreport::Scope& scope) {
      scope.ClearUser();
      scope.RemoveTag("user_id");
    });
  }

 private:
  // Fixed at construction and possibly null, so Set and Clear test it first; callers can then hold
  // a ReportUser without checking whether reporting is on.
  const std::shared_ptr<sentryreport::Client> client_;
};

}  // namespace

std::shared_ptr<ReportUser> ErrorReportUser(std::shared_ptr<sentryreport::Client> client) {
  return std::make_shared<ScopeReportUser>(std::move(client));
}

}  // namespace zentora::auth
