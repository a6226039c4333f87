/*
 * Reads what a file-access grant says. findGrantToken takes the token out of the reply,
 * tokenExpiryUnix decodes the claims in the token's second part, and timeFromUnixSeconds can turn
 * the resulting second into a clock time without overflow. resolvePrivilegeType stands apart and
 * maps a cache key's scope and access mode to a number. No state is kept between calls.
 */
#include "services/fs/grant.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"

namespace zentora::fs {
namespace {

// Unpadded base64 of either alphabet; line breaks are skipped.
std::optional<std::string> DecodeUnpadded(std::string_view text, bool url_safe) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '=') return std::nullopt;
    if (url_safe) {
      if (c == '+' || c == '/') return std::nullopt;
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    } else if (c == '-' || c == '_') {
      return std::nullopt;
    }
    s += c;
  }
  // Four characters hold three bytes, so a single one left over carries only 6 bits and cannot
  // make a byte. Otherwise padding is added: "QUI" becomes "QUI=" and decodes to "AB".
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s += '=';
  return encoding::Base64Decode(s);
}

std::string StringMember(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(strings::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

int64_t resolvePrivilegeType(const TokenCacheKey& key) {
  if (key.ScopeType == kScopeTeam) return key.AccessMode == kAccessWrite ? kPrivilegeTeamWrite : kPrivilegeTeamRead;
  return kPrivilegePersonal;
}

std::string findGrantToken(const json::Value& reply) {
  if (!reply.is_object()) return {};
  std::vector<const json::Value*> places{&reply};
  for (const char* inner : {"data", "result"}) {
    auto it = reply.find(inner);
    if (it != reply.end() && it->is_object()) places.push_back(&*it);
  }
  for (const auto* place : places) {
    // Both names are tried in one place before the next, so the reply's own authToken wins over a
    // token inside data.
    for (const char* name : {"token", "authToken"}) {
      if (auto t = StringMember(*place, name); !t.empty()) return t;
    }
  }
  return {};
}

std::optional<int64_t> tokenExpiryUnix(std::string_view token) {
  auto parts = strings::Split(token, ".");
  if (parts.size() < 2) return std::nullopt;
  auto payload = DecodeUnpadded(parts[1], true);
  if (!payload) payload = DecodeUnpadded(parts[1], false);
  if (!payload) return std::nullopt;
  auto claims = json::Parse(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  int64_t exp = 0;
  // The range is checked before the cast, which would otherwise turn a value above INT64_MAX
  // negative.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    exp = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    exp = it->get<int64_t>();
  } else {
    return std::nullopt;
  }
  if (exp <= 0) return std::nullopt;
  return exp;
}

std::chrono::system_clock::time_point timeFromUnixSeconds(int64_t seconds) {
  using std::chrono::system_clock;
  // A day short of the largest value, so that adding a margin stays inside.
  constexpr int64_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 86400;
  constexpr int64_t kFirst = -kLast;
  // Clamped before the conversion to clock ticks, since that multiplication is what could
  // overflow; with nanosecond ticks kLast is 9223285636.
  return system_clock::time_point(std::chrono::seconds(std::clamp(seconds, kFirst, kLast)));
}

}  // namespace zentora::fs
