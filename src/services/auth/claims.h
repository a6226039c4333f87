// The user ID carried in a login token's claims. The signature is not
// checked: the ID only labels error reports and owns local transfer tasks.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zentora::auth {

// The user ID from the token's claims, or the empty text: the token is
// trimmed and split at "."; its second part is URL-safe base64 (unpadded,
// else padded) of a JSON object; the claims "user_id", "userId", "uid", "id"
// and "sub" are tried in turn, then the "id" of a "user" object.
std::string UserIDFromToken(std::string_view token);

// A claim value as text: a string trimmed, a number's integer part (the
// fraction cut off), nothing for anything else.
std::string ClaimText(const json::Value* v);

}  // namespace zentora::auth
