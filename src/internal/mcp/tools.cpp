#include "internal/mcp/tools.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "internal/mcp/redact.h"
#include "services/setting/setting_service.h"

namespace zentora::mcp {

// ---------------------------------------------------------------- schemas

json::OrderedValue ObjectSchema(const Properties& properties, const std::vector<std::string>& required) {
  json::OrderedValue props = json::OrderedValue::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  json::OrderedValue req = json::OrderedValue::array();
  for (const auto& name : required) req.push_back(name);
  json::OrderedValue out = json::OrderedValue::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  out["required"] = std::move(req);
  out["additionalProperties"] = false;
  return out;
}

namespace {
json::OrderedValue Typed(std::string_view type, std::string_view description) {
  json::OrderedValue out = json::OrderedValue::object();
  out["type"] = std::string(type);
  out["description"] = std::string(description);
  return out;
}
}  // namespace

json::OrderedValue PropString(std::string_view description) { return Typed("string", description); }
json::OrderedValue PropInt(std::string_view description) { return Typed("integer", description); }
json::OrderedValue PropBool(std::string_view description) { return Typed("boolean", description); }

json::OrderedValue PropEnum(std::string_view description, const std::vector<std::string>& values) {
  auto out = Typed("string", description);
  out["enum"] = values;
  return out;
}

json::OrderedValue PropArray(std::string_view description, json::OrderedValue items) {
  auto out = Typed("array", description);
  out["items"] = std::move(items);
  return out;
}

json::OrderedValue PropObject(std::string_view description, const Properties& properties,
                              const std::vector<std::string>& required) {
  auto out = ObjectSchema(properties, required);
  out["description"] = std::string(description);
  return out;
}

json::OrderedValue PropScopeDomain() { return PropInt("区域(domain) ID，省略时使用客户端当前选择的区域"); }
json::OrderedValue PropScopeLine() { return PropString("线路地址，省略时使用客户端当前选择的线路"); }
json::OrderedValue PropScopeType() {
  return PropEnum("空间类型，省略时使用客户端当前选择", {"personal", "team", "course", "instance"});
}
json::OrderedValue PropScopeTeamID() {
  return PropInt("团队 ID，scopeType=team 时必填，省略时使用客户端当前选择的团队");
}

// ---------------------------------------------------------------- arguments

std::pair<int64_t, bool> NumberToInt64(const json::Value& v) {
  if (!v.is_number()) return {0, false};
  const double d = std::trunc(v.get<double>());
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return {std::numeric_limits<int64_t>::max(), true};
  if (d < -kLimit) return {std::numeric_limits<int64_t>::min(), true};
  return {static_cast<int64_t>(d), true};
}

namespace {
const json::Value* Find(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

bool HasArg(const Args& args, std::string_view key) { return Find(args, key) != nullptr; }

std::string StringArg(const Args& args, std::string_view key) {
  const auto* v = Find(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool BoolArg(const Args& args, std::string_view key) {
  const auto* v = Find(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Int64Arg(const Args& args, std::string_view key) {
  const auto* v = Find(args, key);
  return v ? NumberToInt64(*v).first : 0;
}

int64_t IntArg(const Args& args, std::string_view key) { return Int64Arg(args, key); }

std::vector<int64_t> IntSliceArg(const Args& args, std::string_view key) {
  std::vector<int64_t> out;
  const auto* v = Find(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    auto [n, ok] = NumberToInt64(item);
    if (ok) out.push_back(n);
  }
  return out;
}

Error MissingArg(std::string_view key) { return Error::Text("缺少必填参数 " + std::string(key)); }
Error UnreadableArg(std::string_view key, const Error& cause) {
  return Error::Text("参数 " + std::string(key) + " 无法解析: " + cause.Text());
}
Error MalformedArg(std::string_view key, const Error& cause) {
  return Error::Text("参数 " + std::string(key) + " 格式不正确: " + cause.Text());
}

Result<std::string> RequiredString(const Args& args, std::string_view key) {
  std::string value(strings::TrimSpace(StringArg(args, key)));
  if (value.empty()) return Fail(MissingArg(key));
  return value;
}

Result<std::string> RequiredRawString(const Args& args, std::string_view key) {
  const auto* v = Find(args, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return Fail(MissingArg(key));
  return v->get<std::string>();
}

Result<int64_t> RequiredInt64(const Args& args, std::string_view key) {
  int64_t v = Int64Arg(args, key);
  if (v == 0) return Fail(MissingArg(key));
  return v;
}

Scope ResolveScope(const Args& args, const setting::SettingService* setting) {
  Scope scope;
  scope.scopeType = std::string(strings::TrimSpace(StringArg(args, "scopeType")));
  scope.teamId = Int64Arg(args, "teamId");
  if (setting) {
    const auto selection = setting->GetSelection();
    if (scope.scopeType.empty()) scope.scopeType = selection.scopeType;
    if (scope.teamId == 0) scope.teamId = selection.teamId;
    scope.domain = selection.domain;
    scope.line = selection.line;
  }
  if (HasArg(args, "domain")) scope.domain = IntArg(args, "domain");
  const std::string line = StringArg(args, "line");
  if (auto trimmed = strings::TrimSpace(line); !trimmed.empty()) scope.line = std::string(trimmed);
  if (scope.scopeType.empty()) scope.scopeType = "personal";
  return scope;
}

// ---------------------------------------------------------------- results

ToolResult ErrorResult(const Error& e) { return ToolResult{true, e.Text()}; }

Result<ToolResult> JSONResult(const Reply& reply) {
  auto fail = [](const Error& e) { return Fail(Error::Text("序列化结果失败: " + e.Text())); };
  std::string encoded = "{\"ok\":true}";
  if (reply.has_value()) {
    if (!reply.encoded()) return fail(reply.encoded().error());
    encoded = *reply.encoded();
  }
  auto filtered = FilterSecretKeys(encoded);
  if (!filtered) return fail(filtered.error());
  return ToolResult{false, std::move(*filtered)};
}

// ---------------------------------------------------------------- registry

Registry::Registry(const Deps* deps, std::function<bool()> allow_write)
    : deps_(deps), allow_write_(std::move(allow_write)) {}

void Registry::RegisterAll() {
  // The areas in their fixed order; the others join as their tools are built.
  RegisterAuthTools();
  RegisterDomainTools();
  RegisterInstanceTools();
  RegisterRentalTools();
  RegisterTerminalTools();
  RegisterFsTools();
  RegisterVolumeTools();
  RegisterEnvironmentTools();
  RegisterTransferTools();
  RegisterSettingTools();
  RegisterUpdateTools();
  RegisterLogTools();
}

void Registry::Add(Tool tool) {
  tool.name = std::string(strings::TrimSpace(tool.name));
  if (tool.name.empty()) {
    std::fputs("mcp: tool without a name\n", stderr);
    std::abort();
  }
  tools_.push_back(std::move(tool));
}

void Registry::Declare(std::string_view name, json::OrderedValue schema, Handler handler) {
  const ToolText* text = FindToolText(name);
  if (!text) {
    std::fprintf(stderr, "mcp: tool %.*s has no row in the tool table\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  Add(Tool{std::string(text->name), std::string(text->title), std::string(text->description), text->write,
           std::move(schema), std::move(handler)});
}

std::vector<const Tool*> Registry::Offered(bool include_write) const {
  std::vector<const Tool*> out;
  for (const auto& tool : tools_) {
    if (!tool.write || include_write) out.push_back(&tool);
  }
  return out;
}

Result<ToolResult> Registry::Call(const Tool& tool, const Context& ctx, const json::Value* arguments) const {
  Args args = json::Value::object();
  if (arguments && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return ErrorResult(Error::Text("参数不是合法的 JSON 对象: " + json::TypeError(*arguments, "", "object").Text()));
    }
    args = *arguments;
  }
  if (tool.write && !(allow_write_ && allow_write_())) return ErrorResult(Error::Text(std::string(kWriteGateText)));
  auto reply = tool.handler(ctx, args);
  if (!reply) return ErrorResult(reply.error());
  return JSONResult(*reply);
}

}  // namespace zentora::mcp
