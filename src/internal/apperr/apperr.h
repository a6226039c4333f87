// Coded errors: the one failure type meant for the user. Every failure the
// front end shows and every error text the tool server passes on is an
// `Error` with an integer code and a Chinese message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/coded_error.h"
#include "base/error.h"

namespace zentora::apperr {

using Code = ErrorCode;

inline constexpr Code kInvalidInput = 1001;  // bad input or a state that forbids the operation
inline constexpr Code kUnauthorized = 1002;  // not signed in, login changed, remote refusal
inline constexpr Code kNetwork = 1003;       // network failure, time-out, rate limit
inline constexpr Code kBadData = 1004;       // malformed request or response data
inline constexpr Code kSaveLoginFailed = 1005;
inline constexpr Code kLogoutFailed = 1006;
inline constexpr Code kRemoteBase = 200000;  // server code n is held as 200000 + n

// The coded error itself lives in the base layer, so that `Error` can carry
// it without reaching up here.
using Error = CodedError;

// Exactly the given code and message; nothing trimmed or looked up.
Error New(Code code, std::string message);

// Server code n as a local code: 200000 + n, for any n.
Code RemoteCode(int64_t server_code);

// An error for a server code: the built-in table's text, else the server's
// message trimmed, else "操作失败".
Error RemoteError(int64_t server_code, std::string_view server_message);

// RemoteError as the failure it is born as, with the kind the answer gives
// it: already-exists for code 54 or a message telling that something already
// exists ("已存在"), permission for codes 7, 51 and 55, not-found for code 15.
::zentora::Error RemoteFailure(int64_t server_code, std::string_view server_message);

// Whether the server code says the login has expired (176).
bool IsRemoteAuthTokenExpired(int64_t server_code);

}  // namespace zentora::apperr
