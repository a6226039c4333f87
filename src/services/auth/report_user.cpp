#include "services/auth/report_user.h"

namespace zentora::auth {
namespace {

// Until the error reporter offers its scope, the user is kept nowhere.
class NoReportUser final : public ReportUser {
 public:
  void Set(const std::string&, const std::string&, const std::string&) override {}
  void Clear() override {}
};

}  // namespace

std::shared_ptr<ReportUser> ErrorReportUser() {
  static auto user = std::make_shared<NoReportUser>();
  return user;
}

}  // namespace zentora::auth
