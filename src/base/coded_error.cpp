/*
 * Assembles a failure's JSON by hand, code first; only the message needs quoting.
 */
#include "base/coded_error.h"

#include "base/json.h"

namespace zentora {

std::string CodedError::Text() const {
  std::string out = "{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  out += json::QuoteString(message);
  out += '}';
  return out;
}

}  // namespace zentora
