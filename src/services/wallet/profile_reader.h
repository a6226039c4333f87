// What the wallet needs of the account service: the signed-in user's profile.
#pragma once

#include "base/error.h"
#include "services/auth/profile.h"

namespace zentora::wallet {

class ProfileReader {
 public:
  virtual ~ProfileReader() = default;
  virtual Result<auth::UserProfile> GetUserInfo() = 0;
};

}  // namespace zentora::wallet
