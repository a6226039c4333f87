// The stdio bridge reading the endpoint's replies: the input is the body of
// a text/event-stream reply (or, when it starts with "J", of a JSON reply)
// that a loopback endpoint sends to each line the bridge relays.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "internal/mcp/bridge.h"
#include "internal/mcp/listener.h"

using namespace zentora;

namespace {

// The two lines a client sends first: a request and a notification.
constexpr std::string_view kStdin =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/list\"}\n";

struct Endpoint {
  std::mutex mu;
  std::string body;
  std::string type;
  std::unique_ptr<mcp::LoopbackServer> server;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  Endpoint() {
    auto s = std::make_unique<httplib::Server>();
    s->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_header("Mcp-Session-Id", "fuzz-session");
      res.set_content(body, type);
    });
    auto started = mcp::StartLoopbackServer(std::move(s), "127.0.0.1", 0, nullptr);
    if (!started || null_fd < 0) __builtin_trap();
    server = std::move(*started);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
    ::setenv("ZENTORA_MCP_URL", url.c_str(), 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint* endpoint = new Endpoint();  // lives for the whole run
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard lock(endpoint->mu);
    endpoint->type = "text/event-stream";
    if (input.starts_with("J")) {
      input.remove_prefix(1);
      endpoint->type = "application/json";
    }
    endpoint->body = std::string(input);
  }
  int in[2];
  if (::pipe(in) != 0) __builtin_trap();
  if (::write(in[1], kStdin.data(), kStdin.size()) != static_cast<ssize_t>(kStdin.size())) __builtin_trap();
  ::close(in[1]);
  (void)mcp::RunStdioBridge(Context::Background(), in[0], endpoint->null_fd, endpoint->null_fd);
  ::close(in[0]);
  return 0;
}
