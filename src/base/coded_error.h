// The coded failure: the one failure meant for the user. It carries an
// integer code and a Chinese message; `internal/apperr` names the codes and
// builds these values, `Error` (base/error.h) carries them in its chain.
#pragma once

#include <cstdint>
#include <string>

namespace zentora {

using ErrorCode = int64_t;

// An immutable code and message. Safe to copy and share between threads.
struct CodedError {
  ErrorCode code = 0;
  std::string message;

  // The compact JSON object {"code":N,"message":"..."}: no blanks, UTF-8 as
  // is, and "<", ">", "&" escaped as \u003c, \u003e, \u0026.
  std::string Text() const;

  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace zentora
