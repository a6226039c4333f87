// What the wallet needs of the account service: the signed-in user's profile.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "services/auth/profile.h"

namespace zentora::wallet {

class ProfileReader {
 public:
  virtual ~ProfileReader() = default;
  // The profile, read under the caller's context.
  virtual Result<auth::UserProfile> GetUserInfo(const Context& ctx) = 0;
};

}  // namespace zentora::wallet
