// The stand-in of the service's main API: a FakeService whose routes live
// under "/api", as the real API's do, so a client built on BaseURL() sends
// the same paths it sends in production.
//
// Each area of the service adds its routes from a file of its own, with an
// install function over the stand-in and whatever state it keeps:
//
//   // tests/fakes/account_routes.h
//   void InstallAccountRoutes(FakeMainAPI& api, AccountState& state);
//
// so a suite installs only the areas it needs and the demo server installs
// them all.
#pragma once

#include "fakes/fake_service.h"

namespace zentora::fakes {

inline constexpr std::string_view kMainAPIPrefix = "/api";

class FakeMainAPI : public FakeService {
 public:
  FakeMainAPI() : FakeService(std::string(kMainAPIPrefix)) {}

  // Answers every request of one method and pattern with the envelope
  // {code, msg} (code 0 is success) until cleared.
  void SetEnvelopeCode(std::string method, std::string pattern, int64_t code, std::string msg) {
    Fault f;
    f.method = std::move(method);
    f.path = std::move(pattern);
    f.code = code;
    f.msg = std::move(msg);
    SetFault(std::move(f));
  }
};

}  // namespace zentora::fakes
