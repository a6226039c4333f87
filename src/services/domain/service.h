// The region list of the service, read without the login token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/httpclient/client.h"

namespace zentora::domain {

struct DomainInfo {
  int64_t domain = 0;
  std::string displayName;
  ZJSON_FIELDS(DomainInfo, domain, displayName)
};

struct DomainListResponse {
  int64_t code = 0;
  std::string msg;
  std::optional<std::vector<DomainInfo>> domainInfos;
  ZJSON_FIELDS(DomainListResponse, code, msg, domainInfos)
};

struct DomainServiceOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::string base_url;  // empty: the main API's default base
  // Every API call's connections; null: a transport of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
};

class DomainService {
 public:
  explicit DomainService(DomainServiceOptions options = {});

  // The service's regions in its order, unfiltered; nothing when the reply
  // names none. Runs under the caller's context with its own deadline added.
  Result<std::optional<std::vector<DomainInfo>>> ListDomains(const Context& ctx);

  ZBIND_SERVICE("domain", DomainService, ZBIND(DomainService, ListDomains))

 private:
  DomainServiceOptions options_;
  httpclient::Client client_;
};

}  // namespace zentora::domain
