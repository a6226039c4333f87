/*
 * Answers MCP messages over HTTP and keeps the sessions they belong to. Post checks the message,
 * opens or finds its session, and has Dispatch build the reply; Dispatch hands tools/call to
 * CallTool, which runs the tool on the same thread. Contexts form a chain from root_ to session to
 * call, so ending a session cancels its running calls. mu_ guards the session map and each
 * session's idle bookkeeping, calls_mu a session's calls in flight; neither is held while a tool
 * runs.
 */
#include "internal/mcp/protocol.h"

#include <array>
#include <exception>
#include <optional>

#include "base/encoding.h"

namespace zentora::mcp {
namespace {

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Codes set by the JSON-RPC 2.0 specification.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

HttpAnswer Text(int status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}};
}

json::OrderedValue ErrorObject(int code, std::string message) {
  json::OrderedValue e = json::OrderedValue::object();
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

// `id` goes in unquoted and unescaped, so it must already be JSON text: 7, "a" with its quotes, or
// null.
std::string Envelope(const std::string& id, const char* member, const json::OrderedValue& body) {
  return R"({"jsonrpc":"2.0","id":)" + id + ",\"" + member + "\":" + json::Dump(body) + "}";
}

std::string ResultMessage(const std::string& id, const json::OrderedValue& result) {
  return Envelope(id, "result", result);
}
// A result message around a result already written as JSON text.
std::string ResultText(const std::string& id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + std::string(result) + "}";
}
std::string ErrorMessage(const std::string& id, int code, std::string message) {
  return Envelope(id, "error", ErrorObject(code, std::move(message)));
}

// The lexemes of the message's "id" and of its "params"' "requestId" when
// they are numbers that a double cannot carry exactly (2^70 and the like):
// those travel back as sent.
class NumberLexemes final : public nlohmann::json_sax<json::Value> {
 public:
  // Follows the last value read for the key: a duplicate "id" replaces or clears the earlier
  // lexeme, just as the parsed message keeps the last one.
  std::optional<std::string> id;
  std::optional<std::string> request_id;

  bool null() override { return Seen(std::nullopt); }
  bool boolean(bool) override { return Seen(std::nullopt); }
  bool number_integer(number_integer_t) override { return Seen(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return Seen(std::nullopt); }
  // The parser also comes here for integers beyond 64 bits. 2^70 arrives with the lexeme
  // 1180591620717411303424, where writing the double back would give 1.1805916207174113e+21.
  bool number_float(number_float_t, const string_t& lexeme) override { return Seen(lexeme); }
  bool string(string_t&) override { return Seen(std::nullopt); }
  bool binary(binary_t&) override { return Seen(std::nullopt); }
  bool start_object(std::size_t) override {
    // Recorded before the push, because the object is itself a value of the level around it; an
    // "id" that is an object thereby clears the lexeme.
    Seen(std::nullopt);
    stack_.push_back(Level{true, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Seen(std::nullopt);
    stack_.push_back(Level{false, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One open object or array; `key` is the last key read in an object and stays empty for an
  // array.
  struct Level {
    bool object;
    std::string key;
  };
  bool Seen(const std::optional<std::string>& lexeme) {
    // Depth 1 means directly in the message, depth 2 directly in its params. An "id" among a
    // tool's arguments lies at depth 3 and is ignored.
    if (stack_.size() == 1 && stack_[0].object && stack_[0].key == "id") id = lexeme;
    if (stack_.size() == 2 && stack_[0].object && stack_[0].key == "params" && stack_[1].object &&
        stack_[1].key == "requestId") {
      request_id = lexeme;
    }
    return true;
  }
  std::vector<Level> stack_;
};

// A JSON value's text for an envelope, as the other members are written.
std::string ValueText(const json::Value& v) { return json::Dump(json::OrderedValue::parse(v.dump())); }

// A JSON-RPC error outside any session (unreadable or malformed message).
HttpAnswer RpcFailure(int status, int code, std::string message) {
  return HttpAnswer{status, "application/json", ErrorMessage("null", code, std::move(message)), {}};
}

// The message must be free of line breaks, since one would end the data field. An empty message,
// the reply to a cancelled call, gives a stream without an event.
HttpAnswer EventStream(const std::string& message) {
  HttpAnswer a{200, "text/event-stream", {}, {{"Cache-Control", "no-cache"}}};
  if (!message.empty()) a.body = "event: message\ndata: " + message + "\n\n";
  return a;
}

}  // namespace

std::string_view Instructions() {
  // Static, because the returned view points into it.
  static const std::string text =
      "Quorrel桌面客户端的本地 MCP 服务。\n"
      "- 工具直接复用客户端已登录的会话与「空间 / 区域 / 线路」选择；未登录时请提示用户先在客户端登录。\n"
      "- 区域(domain)、线路(line)、空间类型(scopeType)与团队(teamId)默认沿用客户端当前选择，需要时可用参数覆盖。\n"
      "- 改名、删除、释放实例、租用、上传下载等写操作工具，只在用户于「设置 → AI 助手」开启写权限后才会出现。\n"
      "- 释放实例、删除文件、迁移环境等操作不可撤销，调用前请先向用户确认。\n"
      "- 网盘扩容、更换套餐、续费（volume_purchase_package / volume_renew_package / volume_purchase_with_bonus）"
      "会真实扣费或真实扣减Pellix：先用只读工具取到容量与金额，把区域、容量、应付金额原样报给用户确认后再下单，"
      "并按工具要求带上 expectedPriceCent 价格护栏。";
  return text;
}

bool SupportedProtocolVersion(std::string_view version) {
  for (auto v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

json::OrderedValue ListTools(const std::vector<const Tool*>& tools) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const Tool* t : tools) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["name"] = t->name;
    entry["title"] = t->title;
    entry["description"] = t->description;
    entry["inputSchema"] = t->inputSchema;
    json::OrderedValue annotations = json::OrderedValue::object();
    annotations["title"] = t->title;
    // Clients see the reverse of the tool's write flag.
    annotations["readOnlyHint"] = !t->write;
    entry["annotations"] = std::move(annotations);
    list.push_back(std::move(entry));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["tools"] = std::move(list);
  return out;
}

// Held by shared_ptr: a session can leave the map while a Post still works with it, and that
// Post's copy keeps it alive until the end.
struct Sessions::Session {
  std::string id;
  // One of the two lists of Sessions, chosen in Post at opening. A later change of the write
  // permission does not reach an open session.
  const ToolList* tools = nullptr;
  ScopedContext scope;  // ends with the session
  // Guarded by Sessions::mu_.
  std::chrono::steady_clock::time_point last_used;
  // Number of Posts now using the session. Idle expiry needs 0, so a tool call that outlasts the
  // time-out does not lose its session.
  int active = 0;
  // Calls in flight by request ID, for notifications/cancelled.
  std::mutex calls_mu;
  // Keyed by the ID's JSON text, which keeps the number 7 and the string "7" apart.
  std::map<std::string, Context::CancelFunc> calls;
};

Sessions::Sessions(const Registry& registry, const ToolList& read_only, const ToolList& full,
                   std::function<bool()> allow_write, Options options)
    : registry_(registry),
      read_only_(read_only),
      full_(full),
      allow_write_(std::move(allow_write)),
      options_(options) {}

Sessions::~Sessions() { CloseAll(); }

void Sessions::CloseAll() {
  EndAll();
  // Comes after EndAll and also reaches a session opened in between, because each session's scope
  // is a child of root_.
  root_.Cancel();
}

void Sessions::EndAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // The swap empties the map under the lock; the cancelling then runs outside it, without
    // holding up other requests.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->scope.Cancel();
}

size_t Sessions::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// The caller must hold mu_. Runs when a session opens, so abandoned sessions go at the next
// opening rather than on a timer.
void Sessions::ExpireIdle() {
  const auto now = options_.clock->Steady();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->active == 0 && now - it->second->last_used > options_.idle_timeout) {
      it->second->scope.Cancel();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the session with active already at 1, which Post takes back when done. If no random
// bytes can be had, the ID is empty and the session stays out of the map.
std::shared_ptr<Sessions::Session> Sessions::Open(const ToolList* tools) {
  auto s = std::make_shared<Session>();
  auto id = encoding::RandomBytes(16);
  s->id = id ? encoding::HexEncode(*id) : std::string();
  s->tools = tools;
  s->scope = root_.ctx().Child();
  std::lock_guard lock(mu_);
  ExpireIdle();
  s->last_used = options_.clock->Steady();
  s->active = 1;
  if (!s->id.empty()) sessions_[s->id] = s;
  return s;
}

// Success raises `active`, so the caller must lower it again. Lookup, expiry test and increment
// share one lock; otherwise ExpireIdle could drop the session between them.
std::shared_ptr<Sessions::Session> Sessions::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto s = it->second;
  const auto now = options_.clock->Steady();
  // Repeats the test of ExpireIdle, which may not have run since the session went idle; without it
  // a late request would revive an expired session.
  if (s->active == 0 && now - s->last_used > options_.idle_timeout) {
    s->scope.Cancel();
    sessions_.erase(it);
    return nullptr;
  }
  s->last_used = now;
  ++s->active;
  return s;
}

HttpAnswer Sessions::Delete(const std::string& session_id) {
  if (session_id.empty()) return Text(400, "Bad Request: missing session ID");
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return Text(404, "session not found");
    s = it->second;
    sessions_.erase(it);
  }
  // The session is out of the map by now, so no new request can find it; one still running ends
  // through its cancelled context.
  s->scope.Cancel();
  return HttpAnswer{200, "text/plain; charset=utf-8", "", {}};
}

// Works in a fixed order: message shape, protocol version, session, then the work itself. A
// malformed message is thus refused without opening a session or refreshing one.
HttpAnswer Sessions::Post(const std::string& session_id, std::string_view protocol_version, std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return RpcFailure(400, kParseError, "Parse error: " + parsed.error().Text());
  const json::Value& message = *parsed;
  if (message.is_array()) return RpcFailure(400, kInvalidRequest, "Invalid Request: batches are not supported");
  if (!message.is_object() || message.value("jsonrpc", json::Value()) != "2.0") {
    return RpcFailure(400, kInvalidRequest, "Invalid Request");
  }
  const auto method_it = message.find("method");
  const bool has_method = method_it != message.end() && method_it->is_string();
  const auto id_it = message.find("id");
  // A null ID counts as none, so a method sent with "id": null is handled as a notification.
  const bool has_id = id_it != message.end() && !id_it->is_null();
  // Without a method the message can only be a client's response, which needs an ID and a result
  // or an error.
  if (!has_method && !(has_id && (message.contains("result") || message.contains("error")))) {
    return RpcFailure(400, kInvalidRequest, "Invalid Request");
  }
  const std::string method = has_method ? method_it->get<std::string>() : std::string();
  if (!protocol_version.empty() && !SupportedProtocolVersion(protocol_version)) {
    return Text(400, "Bad Request: unsupported protocol version " + std::string(protocol_version));
  }

  NumberLexemes lexemes;
  try {
    // A second pass over the same text, because the parsed value holds large numbers only as
    // rounded doubles.
    json::Value::sax_parse(body, &lexemes);
  } catch (const std::exception&) {
    // Read already; only lexemes it could not find are missing.
  }
  const std::string id_text = !has_id ? "null" : lexemes.id ? *lexemes.id : ValueText(*id_it);

  std::shared_ptr<Session> session;
  HttpAnswer answer;
  if (session_id.empty()) {
    // Only an initialize request may come without a session; as a notification it would have no
    // reply to carry the new session on.
    if (method != "initialize" || !has_id) return Text(400, "Bad Request: missing session ID");
    session = Open(allow_write_ && allow_write_() ? &full_ : &read_only_);
    // This return may skip the bookkeeping at the end, since the session never entered the map.
    // After this point, returning early would leave `active` raised and the session could no
    // longer expire.
    if (session->id.empty()) return Text(500, "cannot create a session");
    answer.headers.emplace_back("Mcp-Session-Id", session->id);
  } else {
    session = Find(session_id);
    if (!session) return Text(404, "session not found");
  }

  if (has_method && has_id) {
    std::string reply = !session_id.empty() && method == "initialize"
                            ? ErrorMessage(id_text, kInvalidRequest, "session is already initialized")
                            : Dispatch(*session, message, id_text, method);
    HttpAnswer stream = EventStream(reply);
    // EventStream builds a fresh answer, so the session header set at opening must be carried over
    // or the client would never learn its ID.
    stream.headers.insert(stream.headers.end(), answer.headers.begin(), answer.headers.end());
    answer = std::move(stream);
  } else {
    if (method == "notifications/cancelled") {
      const auto params = message.value("params", json::Value::object());
      if (params.is_object() && params.contains("requestId")) {
        std::lock_guard lock(session->calls_mu);
        // Must be formed as id_text is, or the lookup misses: a call sent as 2^70 is found only by
        // that same lexeme.
        const std::string key = lexemes.request_id ? *lexemes.request_id : ValueText(params["requestId"]);
        // A call that has finished is no longer in the map, and a late notice for it does nothing.
        if (auto it = session->calls.find(key); it != session->calls.end()) it->second();
      }
    }
    answer.status = 202;
  }

  std::lock_guard lock(mu_);
  // Stamped again at the end, so idle time counts from the end of the work and not from its start.
  session->last_used = options_.clock->Steady();
  --session->active;
  return answer;
}

// Returns the whole JSON-RPC message, or an empty string for a cancelled call, which gets no
// reply.
std::string Sessions::Dispatch(Session& session, const json::Value& message, const std::string& id,
                               const std::string& method) {
  const json::Value params = message.value("params", json::Value::object());
  if (method == "initialize") {
    std::string asked;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      asked = params["protocolVersion"].get<std::string>();
    }
    json::OrderedValue result = json::OrderedValue::object();
    // Asking for "2025-03-26" gets it back; an unknown version, or none, gets the fallback, and
    // the client decides whether to go on.
    result["protocolVersion"] = SupportedProtocolVersion(asked) ? asked : std::string(kFallbackProtocolVersion);
    json::OrderedValue tools = json::OrderedValue::object();
    tools["listChanged"] = false;
    result["capabilities"]["tools"] = std::move(tools);
    result["serverInfo"]["name"] = std::string(kServerName);
    result["serverInfo"]["title"] = std::string(kServerTitle);
    result["serverInfo"]["version"] = std::string(kServerVersion);
    result["instructions"] = std::string(Instructions());
    return ResultMessage(id, std::move(result));
  }
  if (method == "ping") return ResultMessage(id, json::OrderedValue::object());
  // Already JSON text, so it is spliced in rather than dumped anew for each request.
  if (method == "tools/list") return ResultText(id, session.tools->listing_text);
  if (method == "tools/call") {
    if (!params.is_object()) return ErrorMessage(id, kInvalidParams, "invalid params");
    bool cancelled = false;
    json::OrderedValue outcome = CallTool(session, id, params, cancelled);
    if (cancelled) return {};
    // CallTool returns either an error object or a tool result; "code" tells them apart, as a
    // result holds only "content" and perhaps "isError".
    if (outcome.contains("code")) return Envelope(id, "error", outcome);
    return ResultMessage(id, std::move(outcome));
  }
  return ErrorMessage(id, kMethodNotFound, "method not found: " + method);
}

json::OrderedValue Sessions::CallTool(Session& session, const std::string& id, const json::Value& params,
                                      bool& cancelled) {
  const auto name_it = params.find("name");
  const std::string name = name_it != params.end() && name_it->is_string() ? name_it->get<std::string>() : "";
  const Tool* tool = nullptr;
  // Searches the session's own list, so a write tool is unknown to a read-only session even if the
  // registry has it.
  for (const Tool* t : session.tools->tools) {
    if (t->name == name) tool = t;
  }
  if (!tool) return ErrorObject(kInvalidParams, "unknown tool \"" + name + "\"");

  auto call = session.scope.ctx().Child();
  const Context& ctx = call.ctx();
  const std::string& key = id;
  {
    std::lock_guard lock(session.calls_mu);
    // Entered before the tool starts, so that a cancel notice arriving on another thread can find
    // the call.
    session.calls[key] = call.Canceller();
  }
  const auto args_it = params.find("arguments");
  // Runs without a lock, which lets other requests of this session proceed meanwhile, the cancel
  // notice among them. Missing arguments are passed as a null pointer.
  auto result = registry_.Call(*tool, ctx, args_it == params.end() ? nullptr : &*args_it);
  {
    std::lock_guard lock(session.calls_mu);
    session.calls.erase(key);
  }
  // Must be read before call.Cancel() below, which would make a finished call look cancelled.
  // Another reason for the context's end, such as a deadline, does not silence the reply.
  cancelled = ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled);
  call.Cancel();
  // A failure of the call itself becomes a JSON-RPC error; a tool that reports isError still
  // yields a result, with its text for the client to read.
  if (!result) return ErrorObject(kInternalError, result.error().Text());
  json::OrderedValue out = json::OrderedValue::object();
  json::OrderedValue item = json::OrderedValue::object();
  item["type"] = "text";
  item["text"] = std::move(result->text);
  out["content"] = json::OrderedValue::array({std::move(item)});
  if (result->isError) out["isError"] = true;
  return out;
}

}  // namespace zentora::mcp
