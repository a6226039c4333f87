// What the stdio bridge's tests share: a scripted endpoint on a loopback
// port, and a run of the bridge over pipes.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/mcp/listener.h"
#include "shell/loopback_server.h"

namespace zentora::mcp {

struct Seen {
  std::string body;
  std::string session;
  std::string protocol;
  std::string authorization;
};

// A scripted endpoint on a loopback port: every POST is recorded and
// answered by `reply`.
class FakeEndpoint {
 public:
  using Reply = std::function<void(const Seen&, httplib::Response&)>;
  explicit FakeEndpoint(Reply reply) : reply_(std::move(reply)) {
    auto server = std::make_unique<httplib::Server>();
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.body, req.get_header_value("Mcp-Session-Id"), req.get_header_value("MCP-Protocol-Version"),
                req.get_header_value("Authorization")};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      reply_(seen, res);
    });
    server_ = StartLoopbackServer(std::move(server), "127.0.0.1", 0, nullptr).value();
  }
  ~FakeEndpoint() { (void)server_->Stop(Context::Background()); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/mcp"; }
  uint16_t Port() const { return server_->port(); }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<LoopbackServer> server_;
};

struct BridgeRun {
  Result<void> result;
  std::string out;
  std::string err;
};

// Runs the bridge over pipes with `input` on its standard input.
BridgeRun RunBridge(const std::string& input);

inline constexpr char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

inline void EventStream(httplib::Response& res, const std::string& body) { res.set_content(body, "text/event-stream"); }

}  // namespace zentora::mcp
