/*
 * Orders version texts such as "1.2.0-rc.2", so that a caller can tell which of two is newer. Text
 * with a leading "v" or a "+" suffix has to pass through NormalizeVersion first, since
 * CompareVersions parses its arguments as given. Parsing yields three numbers and a lower-case
 * pre-release; the numbers decide first, then the pre-release, identifier by identifier.
 * Comparisons give -1, 0 or 1, and only parsing can fail.
 */
#include "services/update/version.h"

#include <vector>

#include "base/strings.h"

namespace zentora::update {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Compares two digit strings by value, whatever their length.
int CompareNumericString(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    s.remove_prefix(i);
    // A string of zeros is stripped to nothing; "0" stands in, so "000" equals "0".
    return s.empty() ? std::string_view("0") : s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length,
  // text order is numeric order. Nothing is converted, so no length can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

struct IdentifierChunk {
  bool numeric = false;
  std::string_view value;
};

// Cuts an identifier where digits and other characters meet: "rc10" gives "rc" and "10". The
// chunks are views into id, whose text must outlive them.
std::vector<IdentifierChunk> SplitIdentifierChunks(std::string_view id) {
  std::vector<IdentifierChunk> chunks;
  size_t i = 0;
  while (i < id.size()) {
    bool digit = id[i] >= '0' && id[i] <= '9';
    size_t j = i;
    while (j < id.size() && ((id[j] >= '0' && id[j] <= '9') == digit)) ++j;
    chunks.push_back({digit, id.substr(i, j - i)});
    i = j;
  }
  return chunks;
}

// "rc10" ranks above "rc2" because 10 and 2 compare as numbers; plain text order would reverse
// them. At the same position digits rank below text, and when all shared chunks match, the shorter
// list is lower: "rc" before "rc1".
int CompareIdentifierChunks(const std::vector<IdentifierChunk>& a, const std::vector<IdentifierChunk>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = 0;
    if (a[i].numeric && b[i].numeric) {
      c = CompareNumericString(a[i].value, b[i].value);
    } else if (a[i].numeric != b[i].numeric) {
      c = a[i].numeric ? -1 : 1;
    } else {
      c = Sign(a[i].value.compare(b[i].value));
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int ComparePreReleaseIdentifier(std::string_view a, std::string_view b) {
  a = strings::TrimSpace(a);
  b = strings::TrimSpace(b);
  if (a == b) return 0;
  bool an = AllDigits(a);
  bool bn = AllDigits(b);
  if (an && bn) return CompareNumericString(a, b);
  // A purely numeric identifier ranks below any other, so "1" comes before "beta".
  if (an != bn) return an ? -1 : 1;
  return CompareIdentifierChunks(SplitIdentifierChunks(a), SplitIdentifierChunks(b));
}

Error InvalidVersion(std::string_view text) { return Error::Text("invalid version: " + std::string(text)); }

}  // namespace

std::string NormalizeVersion(std::string_view version) {
  auto v = strings::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  // Whatever follows "+" plays no part in the order: "v1.2.0+5" becomes "1.2.0".
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  return std::string(v);
}

Result<ParsedVersion> ParseVersion(std::string_view normalized) {
  if (normalized.empty()) return Fail(InvalidVersion(normalized));
  std::string_view core = normalized;
  std::string_view pre;
  // Only the first dash separates, so "1.2.0-rc-1" has the pre-release "rc-1".
  if (auto dash = normalized.find('-'); dash != std::string_view::npos) {
    core = strings::TrimSpace(normalized.substr(0, dash));
    pre = strings::TrimSpace(normalized.substr(dash + 1));
  }
  // Missing parts count as zero, so "1.2" reads as 1.2.0; parts after the third are not looked at.
  auto parts = strings::Split(core, ".");
  while (parts.size() < 3) parts.push_back("0");
  uint64_t values[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto part = strings::TrimSpace(parts[i]);
    if (!AllDigits(part)) return Fail(InvalidVersion(normalized));
    uint64_t v = 0;
    for (char c : part) {
      uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
      // A product that wrapped around no longer divides back to v.
      if (next / 10 != v) return Fail(InvalidVersion(normalized));  // overflow
      v = next;
    }
    values[i] = v;
  }
  return ParsedVersion{values[0], values[1], values[2], strings::ToLower(pre)};
}

int ComparePreRelease(std::string_view a_in, std::string_view b_in) {
  auto a = strings::ToLower(strings::TrimSpace(a_in));
  auto b = strings::ToLower(strings::TrimSpace(b_in));
  if (a == b) return 0;
  // A version without a pre-release is the newer one: 1.2.0 ranks above 1.2.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto as = strings::Split(a, ".");
  auto bs = strings::Split(b, ".");
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    if (int c = ComparePreReleaseIdentifier(as[i], bs[i]); c != 0) return c;
  }
  if (as.size() == bs.size()) return 0;
  // When all shared identifiers match, the shorter list is lower: "rc" before "rc.1".
  return as.size() < bs.size() ? -1 : 1;
}

int CompareParsedVersion(const ParsedVersion& a, const ParsedVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePreRelease(a.preRelease, b.preRelease);
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = TRY(ParseVersion(a));
  auto pb = TRY(ParseVersion(b));
  return CompareParsedVersion(pa, pb);
}

}  // namespace zentora::update
