// The tool server's message handling: a POST body opening a session, and one
// sent within an open session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/mcp/protocol.h"
#include "internal/mcp/tools.h"

using namespace zentora;

namespace {

struct Fixture {
  mcp::Registry registry{nullptr};
  mcp::ToolList tools;
  mcp::Sessions sessions{registry, tools, tools, nullptr, {}};
  std::string session_id;
  Fixture() {
    tools.listing = mcp::ListTools({});
    auto answer = sessions.Post(
        "", "", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    for (const auto& [name, value] : answer.headers) {
      if (name == "Mcp-Session-Id") session_id = value;
    }
    if (session_id.empty()) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();  // lives for the whole run
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto opened = fixture->sessions.Post("", "", body);
  for (const auto& [name, value] : opened.headers) {
    if (name == "Mcp-Session-Id") (void)fixture->sessions.Delete(value);
  }
  const auto within = fixture->sessions.Post(fixture->session_id, "", body);
  if (within.status == 404) __builtin_trap();  // the session must stay open
  return 0;
}
