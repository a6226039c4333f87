/*
 * Returns the application version as given by the ZENTORA_APP_VERSION macro.
 */
#include "base/version.h"

namespace zentora {

std::string_view AppVersion() { return ZENTORA_APP_VERSION; }

}  // namespace zentora
