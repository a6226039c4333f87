/*
 * Turns the text of a request head into an HttpRequest and a reply's fields into the text of its
 * head, without touching a socket. ParseRequestHead comes first; BodyFraming and WantsClose then
 * read the headers and version it stored to decide how much body follows and whether the
 * connection goes on. Malformed input is reported as a status code to answer with, or as an empty
 * optional for a chunk size, not as an exception. No state is shared between calls.
 */
#include "shell/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.h"

namespace zentora::shell {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted status still gets a phrase, so 418 goes out as "HTTP/1.1 418 Status".
      return "Status";
  }
}

bool IsTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41". A "%" without two hex
// digits after it is kept as it stands.
std::string Decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else if (plus_is_space && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fields are filled in as parsing goes, so after a failure `req` may be half set. Headers and
// params are appended, so it should start out empty.
std::optional<int> ParseRequestHead(std::string_view head, HttpRequest& req) {
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line must hold exactly two spaces: "GET /a HTTP/1.1" splits at 3 and 6. A missing or a
  // third space gives 400.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() ||
      !std::all_of(req.method.begin(), req.method.end(), [](unsigned char c) { return IsTokenChar(c); })) {
    return 400;
  }
  // A well-named but unsupported version such as "HTTP/2.0" gets 505; anything that doesn't begin
  // with "HTTP/" gets 400.
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return req.version.starts_with("HTTP/") ? 505 : 400;
  if (req.target.empty() || req.target.front() != '/') return 400;
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c == 0x7f) return 400;
  }
  const size_t q = req.target.find('?');
  // "+" means a space in the query but not in the path: "/a+b?q=c+d" gives the path "/a+b" and q
  // as "c d".
  req.path = Decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    // The split comes before the decoding, so an escaped "%26" stays inside its value. "a&&b=1"
    // yields a with an empty value and b with "1"; the empty part is skipped.
    for (const auto& part : strings::Split(std::string_view(req.target).substr(q + 1), "&")) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      req.params.emplace_back(
          Decode(std::string_view(part).substr(0, eq), true),
          eq == std::string::npos ? std::string() : Decode(std::string_view(part).substr(eq + 1), true));
    }
  }

  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    // A line without a colon or with nothing before it is refused. A folded continuation line
    // fails here or at the name check below, since a blank is not a token character.
    if (colon == 0 || colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) return 400;
    const std::string_view raw = line.substr(colon + 1);
    for (unsigned char c : raw) {
      // Lines were cut at CR LF pairs, so a CR or LF found here stands alone.
      if (c == 0 || c == '\r' || c == '\n') return 400;
    }
    req.headers.push_back(HttpHeader{std::string(name), std::string(TrimBlanks(raw)), std::string(raw)});
  }
  return std::nullopt;
}

std::variant<size_t, int> BodyFraming(const HttpRequest& req) {
  std::optional<size_t> length;
  bool chunked = false;
  for (const auto& h : req.headers) {
    if (strings::EqualFold(h.name, "Transfer-Encoding")) {
      // Chunked is the one transfer coding understood, and it may be named once; other codings,
      // lists or a repeat get 501.
      if (!strings::EqualFold(h.value, "chunked") || chunked) return 501;
      chunked = true;
    } else if (strings::EqualFold(h.name, "Content-Length")) {
      // At most 18 digits keeps the value below 10^18, so stoull can't overflow, and the digit
      // check rules out signs and blanks.
      if (h.value.empty() || h.value.size() > 18 ||
          !std::all_of(h.value.begin(), h.value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return 400;
      }
      const size_t n = std::stoull(h.value);
      // Repeated lengths are accepted when they agree: 5 and 5 mean 5, while 5 and 6 leave the
      // body's end unclear and get 400.
      if (length && *length != n) return 400;
      length = n;
    }
  }
  // The two framings could disagree about where the body ends, so a request with both is refused.
  if (chunked && length) return 400;
  if (chunked) return kChunkedBody;
  // With neither header the request has no body.
  return length.value_or(0);
}

bool WantsClose(const HttpRequest& req) {
  // HTTP/1.0 closes even if the client asked for keep-alive.
  if (req.version != "HTTP/1.1") return true;
  for (const auto& h : req.headers) {
    if (!strings::EqualFold(h.name, "Connection")) continue;
    // The header is a list and may appear more than once, so "keep-alive, Close" counts as a
    // close.
    for (const auto& token : strings::Split(h.value, ",")) {
      if (strings::EqualFold(strings::TrimSpace(token), "close")) return true;
    }
  }
  return false;
}

std::string ResponseHead(const HttpResponse& r, size_t length, bool chunked, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  // An empty type leaves the header out, as the browser server's redirect does.
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // `length` comes from the caller and is not compared with the reply's body.
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  return out + "\r\n";
}

std::optional<size_t> ParseChunkSize(std::string_view line) {
  const std::string_view size_text = TrimBlanks(line.substr(0, line.find(';')));
  // Fifteen hex digits fill at most 60 bits, so the sum below can't overflow a 64-bit size_t or
  // reach kChunkedBody. "1a;x=y" is cut to "1a" and gives 1 * 16 + 10 = 26.
  if (size_text.empty() || size_text.size() > 15) return std::nullopt;
  size_t size = 0;
  for (char c : size_text) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    size = size * 16 + static_cast<size_t>(v);
  }
  return size;
}

// A missing header and an empty one both give an empty string; HasHeader tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  const HttpHeader* h = Find(name);
  return h ? h->value : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const { return Find(name) != nullptr; }

const HttpHeader* HttpRequest::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (strings::EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

// Names compare exactly, unlike header names, and the first of several equal ones wins.
std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool HttpRequest::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// The content type stays at the default, plain text in UTF-8.
HttpResponse HttpResponse::Text(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

}  // namespace zentora::shell
