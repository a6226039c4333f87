// URL parsing and writing with the rules of the web's common URL grammar as
// the service's own tools read it: the scheme is lower-cased, the query is
// kept as written until it is rewritten, the path keeps its percent-encoding
// when that encoding is valid and is encoded afresh otherwise (blanks and
// non-ASCII characters become %XX of their UTF-8 bytes).
//
// A failure reads `parse "<url>": <reason>`. Everything here is pure and
// thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentora::url {

// Query parameters by name, each with its values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style remainder, rarely set
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, decoded
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when that differs from EscapedPath()'s default
  bool omit_host = false;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // decoded
  std::string raw_fragment;

  // The canonical text form.
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without its port (and without IPv6 brackets).
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The query, skipping pairs that cannot be decoded.
  Values Query() const;
};

// Parses an absolute or relative URL.
Result<URL> Parse(std::string_view raw);

// Parses a form-encoded query; fails on the first pair that cannot be decoded
// or that holds a ";".
Result<Values> ParseQuery(std::string_view query);
// The same, keeping every pair that can be decoded.
Values ParseQueryLenient(std::string_view query);

// Form encoding, parameters sorted by name: "a=1&b=x+y".
std::string EncodeQuery(const Values& values);

// Form-encodes one query name or value (a blank becomes "+").
std::string QueryEscape(std::string_view s);
// Percent-encodes one path segment.
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace zentora::url
