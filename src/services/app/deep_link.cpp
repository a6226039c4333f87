#include "services/app/deep_link.h"

#include "base/strings.h"
#include "services/app/events.h"
#include "shell/host.h"

namespace zentora::app {

namespace {

// What URL parsing accepts, as the deep links' producers (browsers, the
// service's web pages) write them: RFC 3986 with the usual leniencies. Only
// the verdict and the scheme are needed here.

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class Part { kHost, kZone, kUserinfo, kPath, kFragment };

// Characters a host may hold unescaped (ASCII only; other bytes pass).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

// Checks the percent escapes of one part, and the characters of a host.
bool ValidEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      // In a host, escapes may only stand for non-ASCII bytes (or "%25").
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      if (part == Part::kZone) {
        char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && !HostChar(v) && static_cast<unsigned char>(v) < 0x80) return false;
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return false;
    }
    ++i;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return ValidEscapes(host.substr(0, zone), Part::kHost) &&
             ValidEscapes(host.substr(zone, close - zone), Part::kZone) &&
             ValidEscapes(host.substr(close), Part::kHost);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidEscapes(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(s, Part::kUserinfo);
}

// The scheme when `text` parses as a URL ("" when it has none); nothing when
// it does not parse.
std::optional<std::string> ParseScheme(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text;
  std::string_view fragment;
  bool has_fragment = false;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }

  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme before ":"
      scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return has_fragment && !ValidEscapes(fragment, Part::kFragment) ? std::nullopt
                                                                                           : std::optional(scheme);
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    auto authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
      if (!ValidHost(authority)) return std::nullopt;
    } else if (!ValidHost(authority.substr(at + 1)) || !ValidUserinfo(authority.substr(0, at))) {
      return std::nullopt;
    }
    rest = path;
  }
  if (!ValidEscapes(rest, Part::kPath)) return std::nullopt;
  if (has_fragment && !ValidEscapes(fragment, Part::kFragment)) return std::nullopt;
  return scheme;
}

}  // namespace

std::optional<std::string> ParseDeepLink(std::string_view text) {
  auto trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto scheme = ParseScheme(trimmed);
  if (!scheme || scheme->empty()) return std::nullopt;
  if (!strings::EqualFold(*scheme, kDeepLinkScheme)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> DeepLinkFromArgs(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto link = ParseDeepLink(arg)) return link;
  }
  return std::nullopt;
}

void ShowApplication() {
  if (auto host = shell::CurrentHost()) host->Show();
}

void EmitDeepLink(std::string_view text) {
  auto link = ParseDeepLink(text);
  if (!link) return;
  auto host = shell::CurrentHost();
  if (!host) return;
  host->Show();
  shell::Emit(kEventDeepLink, *link);
}

void OnLaunchedWithURL(const std::string& url) { EmitDeepLink(url); }

void OnSecondLaunch(const std::vector<std::string>& args, const std::string&, const std::string&) {
  if (auto link = DeepLinkFromArgs(args)) EmitDeepLink(*link);
  ShowApplication();
}

}  // namespace zentora::app
