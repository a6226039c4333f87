// A stand-in HTTP service on 127.0.0.1 (port chosen by the system) for the
// cloud service that tests cannot reach: routes registered at any time, a
// journal of every request, a count of accepted connections, and switches
// that make replies misbehave (statuses, envelope codes, exact bodies, held
// replies, slow, stalled or cut bodies).
//
// Routes are registered by method and pattern, where a segment "{name}"
// matches any one segment and lands in RecordedRequest::params:
//
//   fakes::FakeMainAPI api;
//   ASSERT_TRUE(api.Start());
//   api.Handle("GET", "/user/{id}", [](const fakes::RecordedRequest& r) {
//     return fakes::Reply::Ok({{"id", r.params.at("id")}});
//   });
//   auto client = httpclient::Client::NewWithBaseURL(api.BaseURL());
//
// Areas of the service add their routes from their own files with an
// install function taking the FakeService (see main_api.h). Everything here
// is thread-safe; handlers run on the connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zentora::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;                          // decoded, under the service's prefix, without the query
  std::string target;                        // as sent: the full path with its query, still encoded
  std::string raw_query;                     // as sent, without "?"
  std::map<std::string, std::string> query;  // decoded, first value of each name
  HeaderList headers;
  std::string body;
  std::map<std::string, std::string> params;  // "{name}" segments of the matched route
  int remote_port = 0;                        // tells the client's connections apart

  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  // The body read as JSON.
  Result<json::Value> JSON() const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  HeaderList headers{};

  static Reply Json(const json::Value& value, int status = 200);
  static Reply Text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // {"code":code,"msg":msg} plus the members of `members` (an object).
  static Reply Envelope(int64_t code, std::string msg, const json::Value& members = json::Value::object());
  // A success envelope with its payload under "data" (left out when null).
  static Reply Ok(const json::Value& data = nullptr);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A switch applied to matching requests. Unset members leave the route's
// own reply as it is.
struct Fault {
  std::string method{};    // empty: any method
  std::string path = "*";  // a route pattern, or "*" for every path
  int times = -1;          // requests it applies to; -1: until cleared

  std::optional<int> status{};        // reply with this HTTP status
  std::optional<std::string> body{};  // reply with exactly this body (empty, not JSON, ...)
  std::optional<int64_t> code{};      // reply with the envelope {code, msg}
  std::string msg{};
  std::optional<std::string> content_type{};

  bool hold = false;                  // send nothing until Release() or Stop()
  bool stall_body = false;            // send the headers and half the body, then wait for Release() or Stop()
  bool cut = false;                   // send the headers and half the body, then close the connection
  std::chrono::milliseconds slow{0};  // pause before each 16-byte piece of the body
};

class FakeService {
 public:
  // `prefix` ("" or like "/api") is where the service's routes live.
  explicit FakeService(std::string prefix = "");
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 on a free port and serves from a thread of its own.
  Result<void> Start();
  // Releases held replies, closes every connection and joins all threads.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // URL() followed by the prefix: what a client takes as its base.
  std::string BaseURL() const;

  // Registers (or replaces) the handler of one method and pattern.
  void Handle(std::string method, std::string pattern, Handler handler);

  // Serves requests under `sibling`'s prefix (and outside this service's
  // own) with the sibling's routes, faults and journal, on this service's
  // port: how one host offers several APIs side by side ("/api", "/mapi").
  // The sibling is never started itself; Stop() here releases its held
  // replies too.
  void Mount(std::shared_ptr<FakeService> sibling);

  // Adds a switch; the most recently added matching one wins.
  void SetFault(Fault fault);
  void ClearFaults();
  // Lets every held or stalled reply go on.
  void Release();

  std::vector<RecordedRequest> Journal() const;
  // The journal's requests of one method and path (decoded, under the prefix).
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  void ClearJournal();
  // Waits until the journal holds at least `n` requests; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // TCP connections accepted since Start().
  size_t ConnectionsAccepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentora::fakes
