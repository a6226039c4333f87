/*
 * Trims, folds, splits, joins and checks UTF-8 text. White-space trimming and ValidUTF8 both rest
 * on DecodeAt, which reads one code point and rejects malformed bytes, while the other helpers
 * work on plain bytes. The trimming functions return views into the caller's text, so that text
 * must outlive the result; the case, split, join and replace helpers return copies.
 */
#include "base/strings.h"

#include <cstdint>

namespace zentora::strings {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when invalid.
size_t DecodeAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E3 80 80
  // the value goes 0x3, 0xC0, 0x3000, the ideographic space.
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest value that needs each length. It rejects overlong forms such as C0 80, which would
  // decode to 0 in two bytes.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point ending at s[end-1], 0 when none.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    // Tries ever longer tails until one decodes to exactly its own length. For C2 A0 the single
    // byte A0 is no lead byte, and the two together give U+00A0. The equality also keeps a
    // sequence from running past end, since s still holds the bytes already trimmed.
    if (DecodeAt(s, end - len, cp) == len) return IsSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = DecodeAt(s, i, cp);
    // A malformed byte counts as text and stops the trimming.
    if (len == 0 || !IsSpace(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t len = SpaceBefore(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view BlankAsEmpty(std::string_view s) { return TrimSpace(s).empty() ? std::string_view() : s; }

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  auto i = s.find_first_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  auto i = s.find_last_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without moving start, so the whole text is
  // returned as one part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    auto i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    auto i = s.find(from, start);
    if (i == std::string_view::npos) break;
    out.append(s.substr(start, i - start));
    out.append(to);
    // Continues after the match and never rescans inserted text: replacing "aa" by "b" in "aaa"
    // gives "ba".
    start = i + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DecodeAt(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace zentora::strings
