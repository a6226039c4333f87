// The terminal tools: SSH terminals on the user's running instances through
// the terminal sessions of the instance service. All of them write, reading
// included, since a read drives the remote shell's session.
#include "base/encoding.h"
#include "base/strings.h"
#include "services/instance/service.h"
#include "tools/terminal_args.h"

namespace zentora::mcp {

namespace {

// Each handler takes its arguments, gets the instance service through Need and passes the call on;
// the terminals themselves live in that service, and no state is kept here. The path starts with
// terminal_open, whose reply carries the sessionId that write, read, resize and close require.
// Output takes one extra step on its way back, where ForAgent turns the service's base64 into text
// if it can. These two defaults are repeated in the schema texts of terminal_open and in the tool
// table, so they change together.
constexpr int64_t kDefaultCols = 120;
constexpr int64_t kDefaultRows = 32;

// What an agent reads of a terminal: the output as text when it is UTF-8,
// else its base64 in `dataBase64`; both members always present.
struct AgentRead {
  bool closed = false;
  std::string data{};
  std::string dataBase64{};
  std::string reason{};
  using T = AgentRead;
  ZJSON_NAMED(json::F("closed", &T::closed), json::F("data", &T::data), json::F("dataBase64", &T::dataBase64),
              json::F("reason", &T::reason, true))
};

// At most one of data and dataBase64 is filled. A read of "aGk=" decodes to "hi" and goes into
// data; "/w==" decodes to the single byte 0xFF, which is not UTF-8, so the base64 is passed on
// unchanged. The same happens to a read that ends inside a multi-byte character: the first two of
// the three bytes of 中 arrive as "5Lg=". Input that does not decode also lands in dataBase64.
AgentRead ForAgent(const services::instance::TerminalReadResult& read) {
  AgentRead out;
  out.closed = read.closed;
  out.reason = read.reason;
  auto bytes = encoding::Base64Decode(read.data);
  if (bytes && strings::ValidUTF8(*bytes)) {
    out.data = std::move(*bytes);
  } else {
    out.dataBase64 = read.data;
  }
  return out;
}

// Never fails: arguments that are not an object, an absent member and a value that is not a string
// all give an empty string, meaning that no fingerprint was confirmed. The text is not trimmed or
// checked here.
std::string TrustedFingerprint(const Args& args) {
  if (!args.is_object()) return {};
  auto it = args.find("trustedFingerprint");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json::OrderedValue PropSession() { return PropString("terminal_open 返回的 sessionId"); }

// An absent member is replaced by a null value, which is not a number, so both cases take the
// fallback. Going by ok rather than by the value keeps an explicit 0 apart from an absent member.
int64_t SizeArg(const Args& args, std::string_view key, int64_t fallback) {
  auto [value, ok] = NumberToInt64(args.contains(std::string(key)) ? args.at(std::string(key)) : json::Value());
  return ok ? value : fallback;
}

}  // namespace

// Each side falls back on its own: {"cols": 200} gives 200 by 32.
TerminalSize OpenTerminalSize(const Args& args) {
  return TerminalSize{SizeArg(args, "cols", kDefaultCols), SizeArg(args, "rows", kDefaultRows)};
}

void RegisterTerminalTools(Registry& registry, const Handles& deps) {
  Declare(registry, "terminal_open",
          ObjectSchema({{"id", PropInt("实例 ID")},
                        {"cols", PropInt("终端列数，默认 120")},
                        {"rows", PropInt("终端行数，默认 32")},
                        {"trustedFingerprint",
                         PropString("用户已确认信任的 SSH 主机密钥指纹（形如 SHA256:...），仅在用户明确确认后填写")}},
                       {"id"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            auto size = OpenTerminalSize(args);
            // A host key that still awaits the user's confirmation comes back as an ordinary reply
            // with an empty sessionId and a fingerprint, as the tool table tells agents. The retry
            // then brings that fingerprint in trustedFingerprint.
            return Reply::Of(TRY(instances->OpenTerminal(ctx, id, size.cols, size.rows, TrustedFingerprint(args))));
          });
  Declare(registry, "terminal_write",
          ObjectSchema({{"sessionId", PropSession()}, {"data", PropString("要写入的内容，执行命令时需包含结尾换行")}},
                       {"sessionId", "data"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto session = TRY(RequiredString(args, "sessionId"));
            // Read raw because the whitespace matters: "ls" followed by a newline runs the
            // command, while "ls" alone is only typed at the prompt.
            auto data = TRY(RequiredRawString(args, "data"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            TRY(instances->WriteTerminal(ctx, std::move(session), std::move(data)));
            return Reply();
          });
  Declare(registry, "terminal_read", ObjectSchema({{"sessionId", PropSession()}}, {"sessionId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto session = TRY(RequiredString(args, "sessionId"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(ForAgent(TRY(instances->ReadTerminal(ctx, std::move(session)))));
          });
  Declare(
      registry, "terminal_resize",
      ObjectSchema({{"sessionId", PropSession()}, {"cols", PropInt("列数，2-500")}, {"rows", PropInt("行数，1-200")}},
                   {"sessionId", "cols", "rows"}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        auto session = TRY(RequiredString(args, "sessionId"));
        const int64_t cols = IntArg(args, "cols");
        const int64_t rows = IntArg(args, "rows");
        // Resizing has no defaults, unlike opening, so a zero on either side counts as missing and
        // one error text covers both.
        if (cols == 0 || rows == 0) return Fail(Error::Text("缺少必填参数 cols / rows"));
        auto* instances = TRY(Need(deps->Instance, kNoInstance));
        TRY(instances->ResizeTerminal(ctx, std::move(session), cols, rows));
        return Reply();
      });
  Declare(registry, "terminal_close", ObjectSchema({{"sessionId", PropSession()}}, {"sessionId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto session = TRY(RequiredString(args, "sessionId"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            TRY(instances->CloseTerminal(ctx, std::move(session)));
            return Reply();
          });
  Declare(registry, "terminal_close_all", ObjectSchema({}, {}), [deps](const Context&, const Args&) -> Result<Reply> {
    auto* instances = TRY(Need(deps->Instance, kNoInstance));
    // Takes no session, so it also ends terminals the user opened in the interface.
    instances->CloseAllTerminals();
    return Reply();
  });
}

}  // namespace zentora::mcp
