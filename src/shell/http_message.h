// The HTTP/1.1 messages of the loopback server: a request as it was
// parsed from the wire, a reply as a handler builds it, and the wire rules
// both sides of a connection share (head parsing, body framing, reply
// heads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zentora::shell {

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without the blanks around it
  std::string raw;    // everything after the colon, as sent
};

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: "/mcp?token=..."
  std::string path;     // percent-decoded, without the query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<HttpHeader> headers;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query values, in order
  std::string body;
  // The largest body this request may carry; the guard may lower or raise it.
  size_t body_limit = 0;

  // The first header of that name (any case): its value, else empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first header of that name (any case), or null.
  const HttpHeader* Find(std::string_view name) const;
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string_view static_body;  // sent instead of body when set: bytes that outlive the reply
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
  // A streamed body (chunked): called on the worker again and again until it
  // returns false; `write` answers false once the peer has gone. The
  // connection closes after the stream, and `stream_done` runs.
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream;
  // Runs once the stream's head is out, with a probe that answers (from any
  // thread, until `stream_done` has run) whether the peer has gone.
  std::function<void(std::function<bool()> peer_gone)> stream_opened;
  std::function<void()> stream_done;

  static HttpResponse Text(int status, std::string text);
};

// Parses a request head (without its closing blank line) as the server
// does; a failure is the status to answer with.
std::optional<int> ParseRequestHead(std::string_view head, HttpRequest& request);

// The blank line that ends a request head.
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// BodyFraming's answer for a chunked body.
inline constexpr size_t kChunkedBody = SIZE_MAX;
// The body's length from a parsed head: a length, kChunkedBody, or the
// status to refuse the request with.
std::variant<size_t, int> BodyFraming(const HttpRequest& request);

// The size of a chunk from its size line (extensions after ";" ignored);
// nothing when the line is not a hex size of at most 15 digits.
std::optional<size_t> ParseChunkSize(std::string_view line);

// Whether the connection closes after this request (HTTP/1.0, or
// "Connection: close").
bool WantsClose(const HttpRequest& request);

// A reply's status line and headers, through the blank line that ends them:
// Content-Length `length`, or chunked; "Connection: close" when `close`.
std::string ResponseHead(const HttpResponse& reply, size_t length, bool chunked, bool close);

}  // namespace zentora::shell
