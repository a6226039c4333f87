/*
 * Parses URLs into their parts, writes them back as text, and encodes and decodes queries and
 * single components. Parse cuts off the fragment first, then the scheme, the query, the authority
 * and the path, and hands each part to Unescape with the Mode whose rules apply. Decoded values
 * are stored; for path and fragment the original spelling is kept beside them when the default
 * encoding would not reproduce it. URL::String reverses this through Escape, and both directions
 * share ShouldEscape, so a change to its tables affects parsing and writing alike.
 */
#include "base/url.h"

#include <algorithm>

namespace zentora::url {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a hex digit, which callers check with IsHex first; any other byte gives a meaningless
// number.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host keeps these bare, among them the brackets and colons of an IPv6 address with its port.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Mode::kPath:
        // A bare '?' would start the query; '/' stays, because a path is made of segments.
        return c == '?';
      case Mode::kPathSegment:
        // Within one segment a '/' is data and would split it if left bare.
        return In(c, "/;,?");
      case Mode::kUserPassword:
        // These would end the user name or password early when the URL is parsed again.
        return In(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      // A real '+' is escaped as "%2B" in this mode, so the two stay distinct. "a b/" becomes
      // "a+b%2F" here and "a%20b%2F" as a path segment.
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A Go-style quoted text for failure messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass checks every escape and counts them, so the second can read two digits after
  // each '%' without testing bounds.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Error::Text("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      // In a host, percent-encoding stands only for non-ASCII bytes, apart
      // from "%25" in an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Error::Text("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      if (mode == Mode::kZone) {
        int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        // A zone may escape '%', a space, or a byte that a host could hold bare: "%41" passes,
        // "%2F" is refused.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
          return Fail(Error::Text("invalid URL escape " + Quote(s.substr(i, 3))));
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Fail(Error::Text("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and one escape, which leaves
  // 3.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // A '%' passes without a look at its digits; the callers run Unescape afterwards, which checks
    // them.
    if (!In(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // No port and a lone ":" are both accepted. Only digits are checked, not the range of the
  // number.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::Text("missing ']' in host"));
    auto colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::Text("invalid port " + Quote(colon_port) + " after host"));
    }
    // The zone follows looser escape rules than the address, so the three pieces are decoded
    // apart: "[fe80::1%25eth0]:80" gives "[fe80::1", "%eth0" and "]:80".
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = TRY(Unescape(host.substr(0, zone), Mode::kHost));
      auto h2 = TRY(Unescape(host.substr(zone, i - zone), Mode::kZone));
      auto h3 = TRY(Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::Text("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

Result<void> ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates the host, so "a@b@h" has the user text "a@b" and the host "h".
  auto at = authority.rfind('@');
  u.host = TRY(ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  auto info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Fail(Error::Text("net/url: invalid userinfo"));
  Userinfo user;
  // Split at the first colon before decoding, so a password may contain colons and an escaped
  // "%3A" in the name does not count as the separator.
  auto colon = info.find(':');
  if (colon == std::string_view::npos) {
    user.username = TRY(Unescape(info, Mode::kUserPassword));
  } else {
    user.username = TRY(Unescape(info.substr(0, colon), Mode::kUserPassword));
    user.password = TRY(Unescape(info.substr(colon + 1), Mode::kUserPassword));
    // Tells "u:@h", an empty password, from "u@h", which has none; String writes the colon back
    // only for the former.
    user.has_password = true;
  }
  u.user = std::move(user);
  return Ok();
}

Result<void> SetPath(URL& u, std::string_view p) {
  u.path = TRY(Unescape(p, Mode::kPath));
  // The raw form is kept only when it carries something the decoded path lost. "/a%20b" encodes
  // back to itself and needs none, while "/a%2Fb" decodes to "/a/b" and would come back without
  // its escape.
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

Result<void> SetFragment(URL& u, std::string_view f) {
  u.fragment = TRY(Unescape(f, Mode::kFragment));
  if (Escape(u.fragment, Mode::kFragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return Ok();
}

// Splits a leading scheme off; a text that cannot start with one has none.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and the text is returned whole.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::Text("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character ahead of a colon rules a scheme out, as the slash does in "a/b:c".
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::Text("net/url: invalid control character in URL"));
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto [scheme, rest] = TRY(GetScheme(raw));
  for (char c : scheme) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  // A single '?' at the very end means an empty query, which raw_query cannot show, so a flag
  // records it for String. "a?b?" takes the other branch and has the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash the rest is not a path: "mailto:x" keeps "x" as opaque,
      // undecoded.
      u.opaque = std::string(rest);
      return u;
    }
    // "1a:b" gets here without a scheme; it is refused because its first segment looks like one.
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error::Text("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  TRY(SetPath(u, rest));
  return u;
}

Result<void> ParseQueryInto(std::string_view query, Values& out, bool stop_on_error) {
  std::optional<Error> first;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // Moves on before the pair is checked, so that each continue below still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::Text("invalid semicolon separator in query");
      if (stop_on_error) break;
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A name without '=' gets an empty value.
    auto value = eq == std::string_view::npos ? Result<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      // Only the first error is kept, while later pairs are still read unless stop_on_error is
      // set: "a=1&b;c&e" stores a and e and reports the semicolon.
      if (!first) first = !key ? key.error() : value.error();
      if (stop_on_error) break;
      continue;
    }
    // Repeated names collect their values in the order of the text.
    out[*key].push_back(std::move(*value));
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace

Result<URL> Parse(std::string_view raw) {
  // Cut at the first '#' before anything else, so a '?' or ':' in the fragment is never taken for
  // a delimiter.
  auto hash = raw.find('#');
  auto without = raw.substr(0, hash);
  auto parsed = ParseWithoutFragment(without);
  if (!parsed) return Fail(Error::Text("parse " + Quote(raw) + ": " + parsed.error().Text()));
  if (hash != std::string_view::npos) {
    if (auto r = SetFragment(*parsed, raw.substr(hash + 1)); !r) {
      return Fail(Error::Text("parse " + Quote(raw) + ": " + r.error().Text()));
    }
  }
  return parsed;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    // The raw form counts only while it still decodes to path. After a caller changes path, the
    // stale spelling is ignored and the default encoding is used.
    if (p && *p == path) return raw_path;
  }
  // Escape would turn the lone asterisk into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // Writes no "//" for a URL parsed without one, unless a host or user has been set since.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, Mode::kUserPassword);
          if (user->has_password) {
            out += ':';
            out += Escape(user->password, Mode::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    auto p = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // With nothing written before it, a path such as "a:b" would be read back as scheme "a";
      // "./a:b" stays a path.
      auto segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // Brackets are dropped, so "[::1]:80" gives "::1"; the colons inside them are not mistaken for
    // a port.
    auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    if (end == std::string_view::npos) return "";
    h = h.substr(end + 1);
    return h.starts_with(":") ? std::string(h.substr(1)) : "";
  }
  auto colon = h.rfind(':');
  // "h:" and "h" both give an empty port.
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

Values URL::Query() const { return ParseQueryLenient(raw_query); }

Result<Values> ParseQuery(std::string_view query) {
  Values out;
  // On an error the pairs read so far are dropped with out; ParseQueryLenient returns them
  // instead.
  TRY(ParseQueryInto(query, out, /*stop_on_error=*/false));
  return out;
}

Values ParseQueryLenient(std::string_view query) {
  Values out;
  (void)ParseQueryInto(query, out, /*stop_on_error=*/false);
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: sorted by name
    auto k = QueryEscape(key);
    // A name with an empty list writes nothing, while an empty value still writes "b=".
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Unlike QueryUnescape, this leaves '+' as it is.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace zentora::url
