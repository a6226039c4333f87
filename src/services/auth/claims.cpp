/*
 * Digs a user ID out of the middle part of a dot-separated token: decode, parse as JSON, then
 * probe the known claims. A failure at any stage gives the empty text instead of an error, so
 * callers have one case to handle.
 */
#include "services/auth/claims.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "base/encoding.h"
#include "base/strings.h"

namespace zentora::auth {
namespace {

// The URL-safe alphabet mapped onto the standard one; the standard-only
// characters "+" and "/" become invalid so the decoder refuses them.
std::string ToStandardAlphabet(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c == '-' ? '+' : c == '_' ? '/' : (c == '+' || c == '/') ? '*' : c;
  }
  return out;
}

std::optional<std::string> DecodeRawURL(std::string_view text) {
  // A single leftover base64 character carries 6 bits, less than a byte, so a length of 4n+1
  // cannot be valid.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  auto standard = ToStandardAlphabet(text);
  // Lengths of 4n+2, 4n+3 and 4n get 2, 1 and 0 "=" signs; the outer % 4 turns the last case's 4
  // into 0.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return encoding::Base64Decode(standard);
}

std::optional<std::string> DecodePaddedURL(std::string_view text) {
  return encoding::Base64Decode(ToStandardAlphabet(text));
}

}  // namespace

std::string ClaimText(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(strings::TrimSpace(v->get_ref<const std::string&>()));
  // Tested before the signed case, as is_number_integer holds for unsigned values too and would
  // turn those above INT64_MAX negative.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) {
    double whole = std::trunc(v->get<double>());
    if (!std::isfinite(whole)) return {};
    // The largest double has 309 digits before the point, so 400 bytes suffice.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    std::string text = buf;
    // -0.4 is cut to negative zero, which prints as "-0".
    return text == "-0" ? "0" : text;
  }
  return {};
}

std::string UserIDFromToken(std::string_view token) {
  auto parts = strings::Split(strings::TrimSpace(token), ".");
  if (parts.size() < 2) return {};
  auto payload = DecodeRawURL(parts[1]);
  if (!payload) payload = DecodePaddedURL(parts[1]);
  if (!payload) return {};
  auto claims = json::Parse(*payload);
  if (!claims || !claims->is_object()) return {};
  for (auto name : {"user_id", "userId", "uid", "id", "sub"}) {
    auto it = claims->find(name);
    if (it == claims->end()) continue;
    auto text = ClaimText(&*it);
    // A blank or unusable claim does not end the search: {"user_id": "", "sub": "42"} gives "42".
    if (!text.empty()) return text;
  }
  auto user = claims->find("user");
  if (user != claims->end() && user->is_object()) {
    auto id = user->find("id");
    if (id != user->end()) return ClaimText(&*id);
  }
  return {};
}

}  // namespace zentora::auth
