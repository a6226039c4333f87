// Base64 and hexadecimal codecs, and the cryptographic primitives the client
// shares (secure random bytes, SHA-256).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::encoding {

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict standard base64 (padding required); line feeds and carriage returns
// are skipped. nullopt when the text is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case

// `n` bytes from the system's cryptographically secure random source.
Result<std::string> RandomBytes(size_t n);

// The raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);

}  // namespace zentora::encoding
