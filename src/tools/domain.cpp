// The region tools.
#include "services/domain/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

void RegisterDomainTools(Registry& registry, const Handles& deps) {
  // Takes no arguments, so it can fail only on a missing domain service or a failed ListDomains
  // call.
  Declare(registry, "domain_list", ObjectSchema({}, {}), [deps](const Context& ctx, const Args&) -> Result<Reply> {
    auto* domains = TRY(Need(deps->Domain, kNoDomain));
    return Reply::Of(TRY(domains->ListDomains(ctx)));
  });
}

}  // namespace zentora::mcp
