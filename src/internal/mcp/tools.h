// The tool framework: the tool record, the registry that holds every tool,
// the building blocks of input schemas, the readers that take typed values
// out of a call's arguments, and the call wrapper every tool call passes
// through (arguments, write gate, handler, result). It knows no service:
// the tools themselves are declared above the services (src/tools) and
// added to a registry by the register functions that `main` wires in.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zentora::mcp {

// The decoded arguments of one call: always a JSON object.
using Args = json::Value;

// What a handler hands back: no value (the caller sees {"ok":true}) or the
// JSON text of one (encoded once, in declaration order).
class Reply {
 public:
  Reply() = default;
  template <typename T>
  static Reply Of(const T& value) {
    Reply r;
    r.encoded_ = json::Encode(value);
    return r;
  }
  bool has_value() const { return encoded_.has_value(); }
  const Result<std::string>& encoded() const { return *encoded_; }

 private:
  std::optional<Result<std::string>> encoded_;
};

using Handler = std::function<Result<Reply>(const Context& ctx, const Args& args)>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  bool write = false;
  json::OrderedValue inputSchema;
  Handler handler;
};

// ---------------------------------------------------------------- schemas

using Properties = std::vector<std::pair<std::string, json::OrderedValue>>;

json::OrderedValue ObjectSchema(const Properties& properties, const std::vector<std::string>& required);
json::OrderedValue PropString(std::string_view description);
json::OrderedValue PropInt(std::string_view description);
json::OrderedValue PropBool(std::string_view description);
json::OrderedValue PropEnum(std::string_view description, const std::vector<std::string>& values);
json::OrderedValue PropArray(std::string_view description, json::OrderedValue items);
json::OrderedValue PropObject(std::string_view description, const Properties& properties,
                              const std::vector<std::string>& required);
json::OrderedValue PropScopeDomain();
json::OrderedValue PropScopeLine();
json::OrderedValue PropScopeType();
json::OrderedValue PropScopeTeamID();

// ---------------------------------------------------------------- arguments

// A JSON number as a 64-bit integer, read exactly (never through a double):
// integers as written, and whole numbers written with a fraction or an
// exponent (5.0). The flag is false for anything else: not a number, a
// fraction (3.7), or beyond the 64-bit signed range.
std::pair<int64_t, bool> NumberToInt64(const json::Value& v);

// Checks every argument the schema declares against its declared type
// (members of objects and items of lists too): text, boolean, whole 64-bit
// integer, list or object. A null counts as left out, and undeclared
// arguments are not looked at. The call wrapper runs it before the write
// gate and the handler, so the readers below only meet values of the right
// type. Failures: "参数 <key> 必须是<字符串|整数|布尔值|数组|对象>" (a fraction
// for an integer too) and "参数 <key> 超出 64 位整数范围"; <key> names list
// items and members as "ports[1].srcPort".
Result<void> CheckArgs(const Args& args, const json::OrderedValue& schema);

std::string StringArg(const Args& args, std::string_view key);
bool BoolArg(const Args& args, std::string_view key);
int64_t IntArg(const Args& args, std::string_view key);
int64_t Int64Arg(const Args& args, std::string_view key);
std::vector<int64_t> IntSliceArg(const Args& args, std::string_view key);
bool HasArg(const Args& args, std::string_view key);
// Trimmed; empty fails with "缺少必填参数 <key>".
Result<std::string> RequiredString(const Args& args, std::string_view key);
// Untrimmed; only a missing, non-text or zero-length value fails.
Result<std::string> RequiredRawString(const Args& args, std::string_view key);
// 0 (also absent or not a number) fails; negative values pass.
Result<int64_t> RequiredInt64(const Args& args, std::string_view key);

Error MissingArg(std::string_view key);
Error UnreadableArg(std::string_view key, const Error& cause);
Error MalformedArg(std::string_view key, const Error& cause);

// One record from an object argument; absent or null gives a zero record.
template <typename T>
Result<T> DecodeArg(const Args& args, std::string_view key) {
  T out{};
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return out;
  auto text = json::Encode(*it);
  if (!text) return Fail(UnreadableArg(key, text.error()));
  auto reread = json::Parse(*text);
  if (!reread) return Fail(UnreadableArg(key, reread.error()));
  if (auto ok = json::FromValue(*reread, out); !ok) return Fail(MalformedArg(key, ok.error()));
  return out;
}

// A list of records from a list argument; absent or null gives an empty list.
template <typename T>
Result<std::vector<T>> DecodeListArg(const Args& args, std::string_view key) {
  return DecodeArg<std::vector<T>>(args, key);
}

// ---------------------------------------------------------------- results

// An MCP tool result: one text item, flagged as an error or not.
struct ToolResult {
  bool isError = false;
  std::string text;
};

ToolResult ErrorResult(const Error& e);
// The success result of a handler's reply; a failure here is a protocol
// error ("序列化结果失败: ...").
Result<ToolResult> JSONResult(const Reply& reply);

inline constexpr std::string_view kWriteGateText =
    "写操作权限未开启：请在客户端「设置 → AI 助手（MCP）」中打开「允许 AI 助手修改数据」后重试";

// ---------------------------------------------------------------- registry

// Every tool of the server, in registration order. Filled once while the
// engine is built and read-only afterwards, so any thread may read it.
class Registry {
 public:
  // A null allow_write never lets a write tool run.
  explicit Registry(std::function<bool()> allow_write);

  // Trims the name and appends the tool; an empty name is a defect of the
  // build and ends the process ("mcp: tool without a name").
  void Add(Tool tool);

  const std::vector<Tool>& tools() const { return tools_; }
  // The tools one server offers: read tools, and write tools when asked.
  std::vector<const Tool*> Offered(bool include_write) const;

  // The call wrapper: arguments (null when the request carries none),
  // write gate, handler, result.
  Result<ToolResult> Call(const Tool& tool, const Context& ctx, const json::Value* arguments) const;

 private:
  std::function<bool()> allow_write_;
  std::vector<Tool> tools_;
};

}  // namespace zentora::mcp
