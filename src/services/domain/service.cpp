/*
 * Fetches the region list with one GET per call, sending no login token and keeping no result
 * between calls.
 */
#include "services/domain/service.h"

#include "services/auth/reply.h"

namespace zentora::domain {

// The client is built from options_, which must therefore stay declared before client_.
DomainService::DomainService(DomainServiceOptions options)
    : options_(std::move(options)),
      client_(httpclient::Client::NewWithBaseURL(options_.base_url, {.timeout = httpclient::kDefaultTimeout,
                                                                     .transport = options_.transport,
                                                                     .auth_expiry = options_.auth_expiry})) {}

Result<std::optional<std::vector<DomainInfo>>> DomainService::ListDomains(const Context& caller) {
  DomainListResponse reply;
  auto r = client_.Get(caller.ChildWithTimeout(options_.timeout), auth::MakeRequest("/domain/list"), reply);
  if (!r) return Fail(r.error());
  // The optional is passed on as parsed, so an absent list stays distinct from an empty one.
  return std::move(reply.domainInfos);
}

}  // namespace zentora::domain
