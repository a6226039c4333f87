#include "services/auth/report_user.h"

#include "internal/sentryreport/report.h"

namespace zentora::auth {
namespace {

// The process-wide scope of the error-report client; nothing happens while
// no client exists.
class ScopeReportUser final : public ReportUser {
 public:
  void Set(const std::string& id, const std::string& email, const std::string& name) override {
    auto client = sentryreport::CurrentClient();
    if (!client) return;
    client->ConfigureScope([&](sentryreport::Scope& scope) {
      scope.SetUser(sentryreport::User{.id = id, .email = email, .username = name});
      scope.SetTag("user_id", id);
    });
  }
  void Clear() override {
    auto client = sentryreport::CurrentClient();
    if (!client) return;
    client->ConfigureScope([](sentryreport::Scope& scope) {
      scope.ClearUser();
      scope.RemoveTag("user_id");
    });
  }
};

}  // namespace

std::shared_ptr<ReportUser> ErrorReportUser() {
  static auto user = std::make_shared<ScopeReportUser>();
  return user;
}

}  // namespace zentora::auth
