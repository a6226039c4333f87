// Reading a file-access grant: the token in the main API's reply and the
// expiry a JWT-shaped token carries. Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "services/fs/address.h"

namespace zentora::fs {

inline constexpr int64_t kPrivilegePersonal = 17;
inline constexpr int64_t kPrivilegeTeamRead = 18;
inline constexpr int64_t kPrivilegeTeamWrite = 19;

// 19 for a team in write mode, 18 for a team in read mode, 17 otherwise.
int64_t resolvePrivilegeType(const TokenCacheKey& key);

// The first non-empty string, trimmed, among "token" and "authToken" of the
// reply, then of its object "data", then of its object "result"; empty when
// there is none.
std::string findGrantToken(const json::Value& reply);

// The Unix second at which a JWT-shaped token ("a.b[.c]") expires: the
// integer claim "exp" above 0 of its second part, read as unpadded URL-safe
// base64, else unpadded standard base64. Nothing for any other token.
std::optional<int64_t> tokenExpiryUnix(std::string_view token);

// The point in time of a Unix second taken from the network, clamped to
// what the system clock's time type holds (an "exp" past the year 2262
// would overflow it).
std::chrono::system_clock::time_point timeFromUnixSeconds(int64_t seconds);

}  // namespace zentora::fs
