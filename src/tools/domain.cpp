// The region tools.
#include "internal/mcp/tools.h"
#include "services/domain/service.h"

namespace zentora::mcp {

void Registry::RegisterDomainTools() {
  Declare("domain_list", ObjectSchema({}, {}), [this](const Context& ctx, const Args&) -> Result<Reply> {
    auto* domains = TRY(Need(deps().Domain, kNoDomain));
    return Reply::Of(TRY(domains->ListDomains(ctx)));
  });
}

}  // namespace zentora::mcp
