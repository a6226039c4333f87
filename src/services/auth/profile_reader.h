// What the services that show the signed-in user's profile (the wallet, the
// cloud files) need of the account service, which implements it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "services/auth/profile.h"

namespace zentora::auth {

class ProfileReader {
 public:
  virtual ~ProfileReader() = default;
  // The profile, read under the caller's context.
  virtual Result<UserProfile> GetUserInfo(const Context& ctx) = 0;
};

}  // namespace zentora::auth
