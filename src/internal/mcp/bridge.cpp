#include "internal/mcp/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "internal/httpclient/transport.h"
#include "internal/mcp/config.h"
#include "internal/mcp/loopback_peer.h"

namespace zentora::mcp {
namespace {

constexpr int kEndpointReads = 12;
constexpr auto kEndpointRetry = std::chrono::milliseconds(250);
constexpr size_t kMaxFailureBody = 4096;
constexpr char kPrefix[] = "[zentora-mcp] ";

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Text(std::string("write: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The URL without its query, for messages: a token there stays out of them.
std::string Printable(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// JSON text with the whitespace between tokens removed.
std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// Reads lines from a descriptor; a line may not reach kMaxBridgeLine bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nullopt at the end of input.
  Result<std::optional<std::string>> Next() {
    while (true) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxBridgeLine) return Fail(Error::Text("读取 stdin 失败: 输入行过长（上限 8 MiB）"));
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Text(std::string("读取 stdin 失败: ") + std::strerror(errno)));
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// What one POST came back with.
struct Exchange {
  std::optional<Error> failure;  // no reply, or its body could not be read
  bool sent = false;             // the request began to leave: it may have been acted on
  int status = 0;
  std::string reason;          // the reason phrase of the status line
  std::string failure_body;    // up to 4096 bytes of a failing reply
  std::string json_body;       // a plain JSON reply
  bool json_too_long = false;  // the JSON reply passed 8 MiB
  std::optional<Error> relay_error;
  std::optional<Error> refused;  // the peer is not this user's client: nothing was sent
  bool answered = false;         // a reply to the request's own id was written
};

class Bridge {
 public:
  Bridge(const Context& ctx, int out_fd, int err_fd) : ctx_(ctx), out_(out_fd), err_(err_fd) {}

  Result<void> Run(int in_fd) {
    TRY(Resolve());
    Diag("已连接到客户端 MCP 端点 " + Printable(url_));
    LineReader reader(in_fd);
    while (true) {
      auto line = TRY(reader.Next());
      if (!line) return Ok();
      std::string text(strings::TrimSpace(*line));
      if (text.empty()) continue;
      if (auto relayed = RelayLine(text); !relayed) Diag(relayed.error().Text());
      if (ctx_.Done()) return Ok();
    }
  }

 private:
  // The endpoint: ZENTORA_MCP_URL, else the endpoint file (12 reads, 250 ms
  // apart). Only plain http on 127.0.0.1 or ::1 is accepted, and a file's
  // endpoint only while the process it names listens there.
  Result<void> Resolve() {
    if (const char* env = std::getenv("ZENTORA_MCP_URL")) {
      if (auto url = strings::TrimSpace(env); !url.empty()) {
        endpoint_ = TRY(ParseLoopbackURL(url));
        url_ = std::string(url);
        from_env_ = true;
        return Ok();
      }
    }
    std::optional<Error> last;
    for (int i = 0; i < kEndpointReads; ++i) {
      auto adopted = AdoptStateFile();
      if (adopted) return Ok();
      last = adopted.error();
      if (ctx_.WaitFor(kEndpointRetry)) return ctx_.Err();
    }
    Diag("未找到运行中的客户端：" + last->Text());
    return Fail(Error::Text("未找到运行中的Quorrel客户端，请先启动客户端（或设置 ZENTORA_MCP_URL）"));
  }

  // Takes the endpoint file's URL and token when the client it names is
  // this user's and listens where the URL says.
  Result<void> AdoptStateFile() {
    auto info = TRY(ReadStateFile());
    auto endpoint = TRY(ParseLoopbackURL(info.url));
    if (!info.token.empty() && !IsVisibleASCII(info.token)) {
      return Fail(Error::Text("MCP 端口描述文件中的访问令牌含有空白或控制字符"));
    }
    TRY(CheckListener(info.pid, endpoint));
    endpoint_ = std::move(endpoint);
    url_ = info.url;
    token_ = info.token;
    return Ok();
  }

  void Diag(const std::string& text) { (void)WriteAll(err_, kPrefix + text + "\n"); }

  struct Request {
    std::optional<json::Value> id;  // null or absent: a notification
    std::string method;
  };
  static Request Inspect(const std::string& line) {
    Request r;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) return r;
    if (auto it = v->find("id"); it != v->end() && !it->is_null()) r.id = *it;
    if (auto it = v->find("method"); it != v->end() && it->is_string()) r.method = it->get<std::string>();
    return r;
  }

  // One line relayed, with one recovery when the endpoint has restarted or
  // forgotten the session; a failure is answered to a request with an id.
  Result<void> RelayLine(const std::string& line) {
    const Request req = Inspect(line);
    if (req.method == "initialize" && init_line_.empty()) init_line_ = line;
    if (req.method == "notifications/initialized" && initialized_line_.empty()) initialized_line_ = line;

    Exchange ex = Post(line, req, true);
    if (Lost(ex)) {
      Recover(req);
      ex = Post(line, req, true);
    }
    auto failure = Judge(ex);
    if (!failure) return Ok();
    return Answer(req, ex, *failure);
  }

  // The endpoint is gone, is held by someone else, or no longer knows the
  // session: in each case the line was not acted on, so sending it again
  // cannot run a call twice.
  static bool Lost(const Exchange& ex) {
    return ex.refused || (ex.failure && !ex.sent) || (!ex.failure && ex.status == 404);
  }

  // Finds the endpoint again, drops the session and replays the handshake.
  void Recover(const Request& req) {
    if (!from_env_) (void)AdoptStateFile();
    session_.clear();
    if (req.method == "initialize" || init_line_.empty()) return;
    Exchange init = Post(init_line_, Inspect(init_line_), false);
    if (init.failure || init.status < 200 || init.status > 299) return;
    if (!initialized_line_.empty()) (void)Post(initialized_line_, Request{}, false);
  }

  // The failure of an exchange, if any.
  std::optional<Error> Judge(const Exchange& ex) {
    if (ex.refused) return ex.refused;
    if (ex.failure && !ex.relay_error && !ex.json_too_long) return ex.failure;
    if (ex.status < 200 || ex.status > 299) {
      std::string text(strings::TrimSpace(ex.failure_body));
      if (text.empty()) text = std::to_string(ex.status) + (ex.reason.empty() ? "" : " " + ex.reason);
      return Error::Text("客户端 MCP 端点返回 " + text);
    }
    if (ex.json_too_long) return Error::Text("响应超过 " + std::to_string(kMaxBridgeReply) + " 字节上限");
    if (ex.relay_error) return *ex.relay_error;
    return std::nullopt;
  }

  // A request with an id that got no reply is answered with -32000; anything
  // else is left to standard error.
  Result<void> Answer(const Request& req, const Exchange& ex, const Error& failure) {
    if (!req.id || ex.answered) return Fail(failure);
    json::OrderedValue error = json::OrderedValue::object();
    error["code"] = -32000;
    error["message"] = "无法连接Quorrel客户端：" + failure.Text() + "。请确认客户端正在运行。";
    json::OrderedValue out = json::OrderedValue::object();
    out["error"] = std::move(error);
    out["id"] = json::OrderedValue::parse(req.id->dump());
    out["jsonrpc"] = "2.0";
    return WriteAll(out_, json::Dump(out) + "\n");
  }

  // Writes one reply message as a compact line.
  Result<void> WriteMessage(const std::string& text, const Request& req, bool emit, Exchange& ex) {
    auto parsed = json::Parse(text);
    if (!parsed) return Fail(Error::Text("客户端返回了非法 JSON: " + parsed.error().Text()));
    if (req.id && parsed->is_object() && parsed->value("id", json::Value()) == *req.id &&
        (parsed->contains("result") || parsed->contains("error"))) {
      ex.answered = true;
    }
    if (protocol_.empty() && req.method == "initialize" && parsed->is_object()) {
      auto result = parsed->value("result", json::Value::object());
      if (result.is_object() && result.contains("protocolVersion") && result["protocolVersion"].is_string() &&
          IsVisibleASCII(result["protocolVersion"].get<std::string>())) {
        protocol_ = result["protocolVersion"].get<std::string>();
      }
    }
    if (!emit) return Ok();
    return WriteAll(out_, Compact(text) + "\n");
  }

  // The state of one reply body as it streams in.
  struct Sink {
    const Request* req = nullptr;
    bool emit = false;
    Exchange* ex = nullptr;
    enum class Mode { kDiscard, kEvents, kJSON, kFailure } mode = Mode::kDiscard;
    bool capped = false;  // a failing reply's body reached kMaxFailureBody
    std::string pending_line;
    std::string event_data;
    bool has_data = false;
  };

  static Sink::Mode ModeOf(int status, std::string_view type) {
    if (status == 202 || status == 204) return Sink::Mode::kDiscard;
    if (status < 200 || status > 299) return Sink::Mode::kFailure;
    if (type.find("text/event-stream") != std::string_view::npos) return Sink::Mode::kEvents;
    return Sink::Mode::kJSON;
  }

  // The reply's status and headers: the session to send back, and how its
  // body is read.
  Result<void> OnHeaders(Sink& sink, const httpclient::HttpResponse& reply) {
    if (auto v = reply.Header("Mcp-Session-Id"); v && IsVisibleASCII(*v)) {
      // Sent back as a header: only a value that cannot break the header line.
      session_ = *v;
    }
    sink.mode = ModeOf(reply.status, reply.Header("Content-Type").value_or(""));
    return Ok();
  }

  // A piece of the reply body; a failure ends the exchange.
  Result<void> OnBody(Sink& sink, std::string_view data) {
    switch (sink.mode) {
      case Sink::Mode::kDiscard:
        return Ok();
      case Sink::Mode::kFailure: {
        auto& body = sink.ex->failure_body;
        body.append(data.substr(0, kMaxFailureBody - std::min(kMaxFailureBody, body.size())));
        if (body.size() < kMaxFailureBody) return Ok();
        sink.capped = true;
        return Fail(Error::Text("failure body long enough"));
      }
      case Sink::Mode::kJSON: {
        auto& body = sink.ex->json_body;
        body.append(data);
        if (body.size() <= kMaxBridgeReply) return Ok();
        sink.ex->json_too_long = true;
        return Fail(Error::Text("reply too long"));
      }
      case Sink::Mode::kEvents: {
        sink.pending_line.append(data);
        size_t start = 0;
        for (size_t nl; (nl = sink.pending_line.find('\n', start)) != std::string::npos; start = nl + 1) {
          if (!EventLine(sink, std::string_view(sink.pending_line).substr(start, nl - start))) {
            return Fail(*sink.ex->relay_error);
          }
        }
        sink.pending_line.erase(0, start);
        return Ok();
      }
    }
    return Ok();
  }

  // One line of an event stream; false ends the exchange with its error.
  bool EventLine(Sink& sink, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return FlushEvent(sink);
    if (line.starts_with(":")) return true;
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(" ")) line.remove_prefix(1);
      if (sink.has_data) sink.event_data += '\n';
      sink.event_data.append(line);
      sink.has_data = true;
    }
    return true;
  }

  bool FlushEvent(Sink& sink) {
    std::string data = std::move(sink.event_data);
    sink.event_data.clear();
    sink.has_data = false;
    if (data.empty()) return true;
    if (auto written = WriteMessage(data, *sink.req, sink.emit, *sink.ex); !written) {
      sink.ex->relay_error = written.error();
      return false;
    }
    return true;
  }

  // Before any byte of a request leaves on a new connection: its server
  // side must be this user's client, where the endpoint says.
  Result<void> CheckPeer(Exchange& ex, const httpclient::ConnectionEnds& ends) const {
    const LoopbackEndpoint& want = endpoint_;
    if (ends.server_ip.empty() || ends.local_ip.empty() || want.host != ends.server_ip ||
        ends.server_port != want.port) {
      ex.refused = Error::Text("拒绝发送请求：连接到了预期之外的地址");
      return Fail(*ex.refused);
    }
    auto owner = ConnectionOwner(want, ends.local_ip, ends.local_port);
    if (!owner || *owner != ::geteuid()) {
      ex.refused = Error::Text("拒绝向 " + want.host + " 端口 " + std::to_string(want.port) +
                               " 发送请求：该端口不由当前用户的客户端监听");
      return Fail(*ex.refused);
    }
    return Ok();
  }

  // One POST of a line; reply messages are written as they arrive when
  // `emit` is set.
  Exchange Post(const std::string& line, const Request& req, bool emit) {
    Exchange ex;
    Sink sink;
    sink.req = &req;
    sink.emit = emit;
    sink.ex = &ex;
    httpclient::HttpRequest http;
    http.method = "POST";
    http.url = url_;
    http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) http.headers.emplace_back("Mcp-Session-Id", session_);
    if (!protocol_.empty()) http.headers.emplace_back("MCP-Protocol-Version", protocol_);
    if (!token_.empty()) http.headers.emplace_back("Authorization", "Bearer " + token_);
    http.body = line;
    http.before_send = [this, &ex](const httpclient::ConnectionEnds& ends) { return CheckPeer(ex, ends); };
    http.on_sending = [&ex] { ex.sent = true; };
    http.on_headers = [this, &sink](const httpclient::HttpResponse& reply) { return OnHeaders(sink, reply); };
    http.body_sink = [this, &sink](std::string_view data) { return OnBody(sink, data); };
    // A tool call may stream nothing for as long as it runs.
    http.trickle_window = std::chrono::milliseconds(0);
    http.hide_query_in_failures = true;

    auto reply = transport_.RoundTrip(ctx_, http);
    if (!reply) {
      ex.failure = reply.error();
      return ex;
    }
    ex.status = reply->status;
    ex.reason = reply->reason;
    const std::optional<Error>& cut = reply->body_error;
    switch (sink.mode) {
      case Sink::Mode::kDiscard:
        if (cut) ex.failure = cut;
        break;
      case Sink::Mode::kFailure:
        if (cut && !sink.capped) ex.failure = cut;
        break;
      case Sink::Mode::kJSON:
        if (cut && !ex.json_too_long) {
          ex.failure = cut;
        } else if (!cut && !ex.json_body.empty()) {  // an empty reply carries no message
          if (auto written = WriteMessage(ex.json_body, req, emit, ex); !written) ex.relay_error = written.error();
        }
        break;
      case Sink::Mode::kEvents:
        if (ex.relay_error) break;
        if (cut) {
          ex.relay_error = Error::Text("读取事件流失败: " + cut->Text());
          break;
        }
        if (!sink.pending_line.empty()) (void)EventLine(sink, sink.pending_line);
        (void)FlushEvent(sink);
        break;
    }
    return ex;
  }

  Context ctx_;
  int out_;
  int err_;
  // The bridge's own connections to the endpoint, kept alive between lines.
  httpclient::Transport transport_;
  std::string url_;
  LoopbackEndpoint endpoint_;  // where url_ points, checked
  std::string token_;
  bool from_env_ = false;
  std::string session_;
  std::string protocol_;
  std::string init_line_;
  std::string initialized_line_;
};

}  // namespace

Result<void> RunStdioBridge(const Context& ctx, int in_fd, int out_fd, int err_fd) {
  Bridge bridge(ctx, out_fd, err_fd);
  return bridge.Run(in_fd);
}

}  // namespace zentora::mcp
