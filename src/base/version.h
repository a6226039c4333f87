// The client's version, as "major.minor.patch". It lives in an object of its
// own (src/version) so that one build can link a binary carrying another
// version beside the shipped one, as the install-and-update suite needs.
#pragma once

#include <string_view>

namespace zentora {

std::string_view AppVersion();

}  // namespace zentora
