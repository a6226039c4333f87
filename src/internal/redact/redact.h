// Removes secrets from everything that is logged or reported: texts,
// structured fields, URLs inside texts, JSON inside texts and the lines of
// a log file that leave the machine.
//
// What goes: values under secret keys (IsSecretKey), bearer tokens and the
// credentials after an Authorization key whatever their scheme, the user
// information and fragment of URLs, secret query values, and a bare JWT
// (three base64url segments, the first starting "eyJ") wherever it stands.
// A text that begins with "{" or "[" but is not JSON goes whole, and so
// does JSON inside a text that is nested too deeply to be read. Nothing here fails,
// keeps state or recurses deeper than a fixed bound, so any input, however
// long or deep, is safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zentora::redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Nesting beyond this many steps is replaced whole by kRedacted.
inline constexpr int kMaxLevel = 32;

// Whether values under `key` are secret: trimmed, lower-cased and stripped
// of "_", "-" and blanks, the key ends in password, passwd, passphrase,
// secret, secretkey, secretaccesskey, sessiontoken, token, privatekey,
// credential, credentials, cred, authorization or apikey.
bool IsSecretKey(std::string_view key);

// A text with its secrets replaced.
std::string Text(std::string_view text);

// A redacted copy of a map of log fields; null when the map is empty or
// null. A map holding a number with no JSON form gives
// {"redaction":"unserializable fields omitted"}.
json::Value Fields(const json::Value& fields);

// One line of a log file (without its line feed), redacted and written back
// compactly with sorted member names, followed by a line feed. A line that
// is not one JSON object gives the fixed line
// {"message":"invalid or partial log record omitted"}.
std::string LogLine(std::string_view line);

}  // namespace zentora::redact
