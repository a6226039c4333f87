#include "internal/redact/redact.h"

#include <array>
#include <cmath>
#include <vector>

#include "base/strings.h"
#include "base/url.h"

namespace zentora::redact {
namespace {

constexpr std::array<std::string_view, 14> kSecretSuffixes = {
    "password", "passwd",     "passphrase", "secret",      "secretkey", "secretaccesskey", "sessiontoken",
    "token",    "privatekey", "credential", "credentials", "cred",      "authorization",   "apikey",
};

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsKeyChar(char c) { return IsWord(c) || c == '-'; }

std::string NormalizeKey(std::string_view key) {
  std::string out;
  for (char c : strings::ToLower(strings::TrimSpace(key))) {
    if (c != '_' && c != '-' && c != ' ') out += c;
  }
  return out;
}

bool IsAuthorizationKey(std::string_view key) { return NormalizeKey(key).ends_with("authorization"); }

json::Value RedactValue(const json::Value& v, int level);
std::string RedactText(std::string_view text, int level);

json::Value RedactValue(const json::Value& v, int level) {
  if (level > kMaxLevel) return std::string(kRedacted);
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, child] : v.items()) {
      if (IsSecretKey(key)) {
        out[key] = std::string(kRedacted);
      } else if (child.is_string() && strings::ToLower(key).find("body") != std::string::npos) {
        auto parsed = json::Parse(child.get_ref<const std::string&>());
        out[key] = parsed ? RedactValue(*parsed, level + 1) : json::Value(std::string(kRedacted));
      } else {
        out[key] = RedactValue(child, level + 1);
      }
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : v) out.push_back(RedactValue(child, level + 1));
    return out;
  }
  if (v.is_string()) return RedactText(v.get_ref<const std::string&>(), level + 1);
  return v;
}

std::string RedactURL(std::string_view raw, int level) {
  if (level > kMaxLevel) return std::string(kRedacted);
  auto parsed = url::Parse(raw);
  if (!parsed) return std::string(kRedacted);
  auto& u = *parsed;
  u.user.reset();
  auto query = url::ParseQuery(u.raw_query);
  if (!query) {
    u.raw_query.clear();
    u.force_query = false;
  } else {
    for (auto& [name, values] : *query) {
      if (IsSecretKey(name)) {
        values = {std::string(kRedacted)};
      } else {
        for (auto& value : values) value = RedactText(value, level + 1);
      }
    }
    u.raw_query = url::EncodeQuery(*query);
  }
  u.fragment.clear();
  u.raw_fragment.clear();
  return u.String();
}

// The end (one past the closing bracket) of the bracketed run that starts
// at `start`, tracking JSON strings; npos when it never closes. Spends one
// unit of `budget` per character looked at.
size_t FindBalancedEnd(std::string_view s, size_t start, size_t& budget, int& max_depth) {
  int depth = 0;
  max_depth = 0;
  bool in_string = false;
  for (size_t i = start; i < s.size(); ++i) {
    if (budget == 0) return std::string_view::npos;
    --budget;
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

struct Segment {
  bool json = false;  // a JSON value found inside the text, already redacted
  std::string text;
};

// Pass 1: URLs are rewritten in place, and JSON objects or arrays embedded
// in the text become segments of their own, redacted as JSON. The leftmost
// of the two wins at each position.
std::vector<Segment> SplitAndRedactURLs(std::string_view s, int level) {
  std::vector<Segment> out(1);
  // Looking for JSON costs at most a few passes over the text, so that a
  // text full of unmatched brackets stays linear.
  size_t budget = 4 * s.size() + 4096;
  size_t i = 0;
  while (i < s.size()) {
    size_t scheme = s.compare(i, 7, "http://") == 0 ? 7 : s.compare(i, 8, "https://") == 0 ? 8 : 0;
    if (scheme) {
      size_t j = i + scheme;
      while (j < s.size() && !IsSpace(s[j]) && s[j] != '"' && s[j] != '\'' && s[j] != '<' && s[j] != '>') ++j;
      if (j > i + scheme) {
        out.back().text += RedactURL(s.substr(i, j - i), level + 1);
        i = j;
        continue;
      }
    }
    if ((s[i] == '{' || s[i] == '[') && budget > 0) {
      int depth = 0;
      size_t end = FindBalancedEnd(s, i, budget, depth);
      if (end != std::string_view::npos) {
        auto candidate = s.substr(i, end - i);
        budget -= std::min(budget, candidate.size());
        if (depth > json::kMaxDepth) {
          // Too deep to be read as JSON, and too deep to leave as it is.
          out.push_back(Segment{true, std::string(kRedacted)});
          out.push_back(Segment{});
          i = end;
          continue;
        }
        auto v = json::Parse(candidate);
        if (v && v->is_structured()) {
          out.push_back(Segment{true, json::Dump(RedactValue(*v, level + 1))});
          out.push_back(Segment{});
          i = end;
          continue;
        }
      }
    }
    out.back().text += s[i];
    ++i;
  }
  return out;
}

// Pass 2: "Bearer <token>" in any case becomes "Bearer [REDACTED]".
std::string RedactBearer(std::string_view s, bool boundary_at_start) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool boundary = i == 0 ? boundary_at_start : !IsWord(s[i - 1]);
    if (boundary && i + 6 <= s.size() && strings::EqualFold(s.substr(i, 6), "bearer")) {
      size_t j = i + 6;
      while (j < s.size() && IsSpace(s[j])) ++j;
      size_t k = j;
      while (k < s.size() && !IsSpace(s[k]) && s[k] != ',' && s[k] != '"' && s[k] != '\'' && s[k] != ';') ++k;
      if (j > i + 6 && k > j) {
        out += "Bearer ";
        out += kRedacted;
        i = k;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

bool IsBase64URL(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-'; }

// The end of a JWT-shaped run at `i` ("eyJ", then three base64url segments
// joined by dots, the last possibly empty), or npos.
size_t JWTEnd(std::string_view s, size_t i) {
  if (s.compare(i, 3, "eyJ") != 0 || (i > 0 && IsBase64URL(s[i - 1]))) return std::string_view::npos;
  size_t j = i;
  for (int segment = 0; segment < 3; ++segment) {
    size_t start = j;
    while (j < s.size() && IsBase64URL(s[j])) ++j;
    if (segment < 2) {
      if (j == start || j >= s.size() || s[j] != '.') return std::string_view::npos;
      ++j;
    }
  }
  return j;
}

// Pass 4: a bare JWT is a credential wherever it stands.
std::string RedactJWTs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == 'e') {
      if (size_t end = JWTEnd(s, i); end != std::string_view::npos) {
        out += kRedacted;
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool IsValueStop(char c) { return IsSpace(c) || c == ',' || c == ';' || c == '&'; }

// The end of a quoted value starting at `i` (quote included), or npos.
size_t QuotedEnd(std::string_view s, size_t i) {
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == q) return j + 1;
    if (s[j] == '\n' || s[j] == '\r') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Pass 3: key and value pairs ("key=value", "key: 'value'", "\"key\": v")
// whose key is secret keep their key and separator and lose their value.
// A JSON segment right after a secret key's separator is its value.
void RedactPairs(std::vector<Segment>& segments) {
  for (size_t n = 0; n < segments.size(); ++n) {
    if (segments[n].json) continue;
    const std::string s = std::move(segments[n].text);
    std::string out;
    out.reserve(s.size());
    bool next_is_json = n + 1 < segments.size() && segments[n + 1].json;
    size_t i = 0;
    while (i < s.size()) {
      if (!IsLetter(s[i])) {
        out += s[i++];
        continue;
      }
      size_t key_end = i;
      while (key_end < s.size() && IsKeyChar(s[key_end])) ++key_end;
      // A key in double quotes, as in JSON that could not be read whole.
      bool quoted = i > 0 && s[i - 1] == '"' && key_end < s.size() && s[key_end] == '"';
      size_t k = quoted ? key_end + 1 : key_end;
      while (k < s.size() && IsSpace(s[k])) ++k;
      if (k >= s.size() || (s[k] != ':' && s[k] != '=')) {
        out.append(s, i, key_end - i);
        i = key_end;
        continue;
      }
      ++k;
      while (k < s.size() && IsSpace(s[k])) ++k;
      size_t value_start = k;
      size_t value_end = std::string_view::npos;
      bool bare = false;
      if (k < s.size() && (s[k] == '"' || s[k] == '\'')) value_end = QuotedEnd(s, k);
      if (value_end == std::string_view::npos) {
        size_t j = k;
        while (j < s.size() && !IsValueStop(s[j])) ++j;
        if (j > k) {
          value_end = j;
          bare = true;
        }
      }
      std::string_view key(s.data() + i, key_end - i);
      bool secret = IsSecretKey(key);
      if (value_end == std::string_view::npos) {
        // No value in this segment: a JSON segment right after is the value.
        if (k == s.size() && next_is_json && secret) {
          out.append(s, i, k - i);
          out += kRedacted;
          segments[n + 1].text.clear();
          segments[n + 1].json = false;
          i = k;
          continue;
        }
        out.append(s, i, key_end - i);
        i = key_end;
        continue;
      }
      if (!secret) {
        out.append(s, i, value_end - i);
        i = value_end;
        continue;
      }
      out.append(s, i, value_start - i);
      out += kRedacted;
      i = value_end;
      if (bare && i == s.size() && next_is_json) {
        // The value runs on into a JSON value: it goes too.
        segments[n + 1].text.clear();
        segments[n + 1].json = false;
      } else if (bare && IsAuthorizationKey(key)) {
        // An authorization value is a scheme and its credentials.
        size_t p = i;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
        size_t q = p;
        while (q < s.size() && !IsValueStop(s[q])) ++q;
        if (p > i && q > p) {
          out.append(s, i, p - i);
          out += kRedacted;
          i = q;
        }
      }
    }
    segments[n].text = std::move(out);
  }
}

std::string RedactText(std::string_view text, int level) {
  if (level > kMaxLevel) return std::string(kRedacted);
  auto trimmed = strings::TrimSpace(text);
  if (!trimmed.empty() && (trimmed[0] == '{' || trimmed[0] == '[')) {
    auto v = json::Parse(trimmed);
    if (!v) return std::string(kRedacted);
    return json::Dump(RedactValue(*v, level + 1));
  }
  auto segments = SplitAndRedactURLs(text, level);
  for (size_t n = 0; n < segments.size(); ++n) {
    if (!segments[n].json) segments[n].text = RedactBearer(segments[n].text, /*boundary_at_start=*/true);
  }
  RedactPairs(segments);
  std::string out;
  for (const auto& seg : segments) out += seg.json ? seg.text : RedactJWTs(seg.text);
  return out;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  auto k = NormalizeKey(key);
  if (k.empty()) return false;
  for (auto suffix : kSecretSuffixes) {
    if (k.ends_with(suffix)) return true;
  }
  return false;
}

std::string Text(std::string_view text) { return RedactText(text, 0); }

json::Value Fields(const json::Value& fields) {
  if (fields.is_null() || (fields.is_object() && fields.empty())) return nullptr;
  if (json::HasNonFinite(fields)) return json::Value{{"redaction", "unserializable fields omitted"}};
  if (!fields.is_object()) return json::Value{{"value", RedactValue(fields, 1)}};
  return RedactValue(fields, 0);
}

std::string LogLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return "{\"message\":\"invalid or partial log record omitted\"}\n";
  return json::Dump(RedactValue(*v, 0)) + "\n";
}

}  // namespace zentora::redact
