// The MCP side of the endpoint: JSON-RPC messages over the streamable HTTP
// transport with stateful sessions. A POST carries one message; a request
// is answered with one server-sent event, a notification or a response
// with 202. A session is pinned at its start to the read-only or the full
// tool list, and closes when the client deletes it, after the idle
// time-out, or when the endpoint stops.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "internal/mcp/tools.h"

namespace zentora::mcp {

inline constexpr std::string_view kServerName = "zentora";
inline constexpr std::string_view kServerTitle = "Quorrel客户端";
inline constexpr std::string_view kServerVersion = "1.0.0";
// The version answered when the client asks for one not supported here.
inline constexpr std::string_view kFallbackProtocolVersion = "2025-06-18";

// The six lines of the servers' instructions, joined by line feeds.
std::string_view Instructions();
// Whether the endpoint speaks this protocol version.
bool SupportedProtocolVersion(std::string_view version);

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One MCP server: the tools it offers, in registry order.
struct ToolList {
  std::vector<const Tool*> tools;
  json::OrderedValue listing;  // the result of tools/list
  std::string listing_text;    // the same, as sent; filled once with it
};

class Sessions {
 public:
  struct Options {
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(30);
    const Clock* clock = &Clock::System();
  };

  // `registry` and `allow_write` belong to the engine, which outlives this.
  Sessions(const Registry& registry, const ToolList& read_only, const ToolList& full, std::function<bool()> allow_write,
           Options options);
  ~Sessions();

  // A POST: the session header (empty when none), the MCP-Protocol-Version
  // header (empty when none) and the body. Runs a tool call on the calling
  // thread.
  HttpAnswer Post(const std::string& session_id, std::string_view protocol_version, std::string_view body);
  // A DELETE: ends the session.
  HttpAnswer Delete(const std::string& session_id);
  // Ends every session and cancels the calls they run, for good (the
  // endpoint stops).
  void CloseAll();
  // Ends every open session and cancels the calls they run; new sessions
  // may start at once (a renewed access token ends those of the former).
  void EndAll();

  size_t Count() const;

 private:
  struct Session;
  std::shared_ptr<Session> Open(const ToolList* tools);
  // The live session of that ID, or null (an expired one is closed here).
  std::shared_ptr<Session> Find(const std::string& id);
  void ExpireIdle();
  // `id` is the request's ID as it travels back (its text as sent).
  std::string Dispatch(Session& session, const json::Value& message, const std::string& id, const std::string& method);
  json::OrderedValue CallTool(Session& session, const std::string& id, const json::Value& params, bool& cancelled);

  const Registry& registry_;
  const ToolList& read_only_;
  const ToolList& full_;
  std::function<bool()> allow_write_;
  Options options_;
  ScopedContext root_ = Context::Background().Child();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// The tools/list result of those tools.
json::OrderedValue ListTools(const std::vector<const Tool*>& tools);

}  // namespace zentora::mcp
