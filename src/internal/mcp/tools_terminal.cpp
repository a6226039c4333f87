// The terminal tools: SSH terminals on the user's running instances through
// the terminal sessions of the instance service. All of them write, reading
// included, since a read drives the remote shell's session.
#include "internal/mcp/terminal_args.h"
#include "services/instance/service.h"

namespace zentora::mcp {

namespace {

// The schema text of terminal_open names 120 and 32 as well, so a change here has to be made there
// too.
constexpr int64_t kDefaultCols = 120;
constexpr int64_t kDefaultRows = 32;

// The terminal sessions of the instance service. Until the service offers
// them every call answers the instance service's unavailable text, after
// the tool's own argument checks.
struct Terminals {
  // Borrowed from the shared pointer given to NeedTerminals, so a Terminals must not outlive it.
  services::instance::InstanceService* instances = nullptr;
  Result<Reply> Unavailable() const { return Fail(Error::Text(std::string(kNoInstance))); }
};

Result<Terminals> NeedTerminals(const std::shared_ptr<services::instance::InstanceService>& instances) {
  return Terminals{TRY(Need(instances, kNoInstance))};
}

json::OrderedValue PropSession() { return PropString("terminal_open 返回的 sessionId"); }

// A missing key is passed on as a JSON null, so absent and unconvertible values take the same path
// to the fallback. A number that converts is returned unchanged: an explicit 0 stays 0.
int64_t SizeArg(const Args& args, std::string_view key, int64_t fallback) {
  auto [value, ok] = NumberToInt64(args.contains(std::string(key)) ? args.at(std::string(key)) : json::Value());
  return ok ? value : fallback;
}

}  // namespace

// Each dimension falls back on its own: arguments with only cols 200 give 200 by 32.
TerminalSize OpenTerminalSize(const Args& args) {
  return TerminalSize{SizeArg(args, "cols", kDefaultCols), SizeArg(args, "rows", kDefaultRows)};
}

// The handlers capture this registry, so it must outlive them, and they read deps().Instance at
// call time, not at registration. Arguments are checked before the service is looked up, so a bad
// call is told about its argument even when there is no service.
void Registry::RegisterTerminalTools() {
  Declare("terminal_open",
          ObjectSchema({{"id", PropInt("实例 ID")},
                        {"cols", PropInt("终端列数，默认 120")},
                        {"rows", PropInt("终端行数，默认 32")},
                        {"trustedFingerprint",
                         PropString("用户已确认信任的 SSH 主机密钥指纹（形如 SHA256:...），仅在用户明确确认后填写")}},
                       {"id"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredInt64(args, "id"));
            auto terminals = TRY(NeedTerminals(deps().Instance));
            (void)OpenTerminalSize(args);
            return terminals.Unavailable();
          });
  Declare("terminal_write",
          ObjectSchema({{"sessionId", PropSession()}, {"data", PropString("要写入的内容，执行命令时需包含结尾换行")}},
                       {"sessionId", "data"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredString(args, "sessionId"));
            // Whitespace counts in this argument, since the schema asks for a closing newline when
            // a command is to run; hence a different reader than for sessionId.
            TRY(RequiredRawString(args, "data"));
            auto terminals = TRY(NeedTerminals(deps().Instance));
            return terminals.Unavailable();
          });
  Declare("terminal_read", ObjectSchema({{"sessionId", PropSession()}}, {"sessionId"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredString(args, "sessionId"));
            auto terminals = TRY(NeedTerminals(deps().Instance));
            return terminals.Unavailable();
          });
  Declare(
      "terminal_resize",
      ObjectSchema({{"sessionId", PropSession()}, {"cols", PropInt("列数，2-500")}, {"rows", PropInt("行数，1-200")}},
                   {"sessionId", "cols", "rows"}),
      [this](const Context&, const Args& args) -> Result<Reply> {
        TRY(RequiredString(args, "sessionId"));
        // A zero in either dimension gives the missing-argument text, so cols 80 with rows 0 stops
        // here, before the service lookup.
        if (IntArg(args, "cols") == 0 || IntArg(args, "rows") == 0) {
          return Fail(Error::Text("缺少必填参数 cols / rows"));
        }
        auto terminals = TRY(NeedTerminals(deps().Instance));
        return terminals.Unavailable();
      });
  Declare("terminal_close", ObjectSchema({{"sessionId", PropSession()}}, {"sessionId"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredString(args, "sessionId"));
            auto terminals = TRY(NeedTerminals(deps().Instance));
            return terminals.Unavailable();
          });
  // With no argument to check, the service lookup comes first.
  Declare("terminal_close_all", ObjectSchema({}, {}), [this](const Context&, const Args&) -> Result<Reply> {
    auto terminals = TRY(NeedTerminals(deps().Instance));
    return terminals.Unavailable();
  });
}

}  // namespace zentora::mcp
