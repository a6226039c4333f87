/*
 * Turns the JSON arguments of a tool call into a checked handler call, and the handler's reply
 * into filtered text. The schema builders produce the same structure that CheckArgs walks later,
 * so the type declared for an argument is the type tested at call time. Registry::Call fixes the
 * order: shape of the arguments, declared types, write gate, handler, then encoding and
 * FilterSecretKeys. Failures up to and including the handler become error results, while a reply
 * that cannot be encoded or filtered fails the call itself. The plain readers fall back to empty,
 * false or zero; the Required ones report a missing argument instead.
 */
#include "internal/mcp/tools.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "internal/mcp/redact.h"

namespace zentora::mcp {

// ---------------------------------------------------------------- schemas

json::OrderedValue ObjectSchema(const Properties& properties, const std::vector<std::string>& required) {
  json::OrderedValue props = json::OrderedValue::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  // Created as an array up front so that a tool without required arguments shows [] and not null.
  json::OrderedValue req = json::OrderedValue::array();
  for (const auto& name : required) req.push_back(name);
  json::OrderedValue out = json::OrderedValue::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  // CheckValue does not consult this list, so a handler that needs an argument has to test for it
  // itself.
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
  // The values are there to inform the caller; CheckValue tests only that the argument is a
  // string.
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
  // Building on ObjectSchema puts the members under "properties", where CheckValue looks for them
  // when it descends into nested objects.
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
  // Unsigned numbers are handled first because 9223372036854775808 would turn negative if it were
  // converted without this range test.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v.is_number_integer()) return {v.get<int64_t>(), true};
  if (!v.is_number_float()) return {0, false};
  // A whole number written with a fraction or an exponent (5.0, 1e3).
  const double d = v.get<double>();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
  // The bounds differ on purpose: -2^63 fits in an int64_t but 2^63 does not. The test has to
  // precede the cast, which is undefined for values out of range. 1e3 passes and gives 1000, while
  // 3.7 differs from its truncation 3 and is refused.
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) return {0, false};
  return {static_cast<int64_t>(d), true};
}

namespace {

std::string_view TypeName(std::string_view schema_type) {
  if (schema_type == "string") return "字符串";
  if (schema_type == "integer") return "整数";
  if (schema_type == "boolean") return "布尔值";
  if (schema_type == "array") return "数组";
  if (schema_type == "object") return "对象";
  return schema_type;
}

// Checks `value` against the type its schema declares, and the items of a
// list and the members of an object against theirs; `name` is the path to
// the value ("" for the arguments themselves). A null is taken as left out;
// an integer must be whole and fit 64 bits.
Result<void> CheckValue(const json::Value& value, const json::OrderedValue& schema, const std::string& name) {
  if (value.is_null() || !schema.is_object()) return Ok();
  auto type_it = schema.find("type");
  if (type_it == schema.end() || !type_it->is_string()) return Ok();
  const auto& type = type_it->get_ref<const std::string&>();
  // Stays true for a type name that no branch below handles, so such a value is accepted
  // unchecked.
  bool fits = true;
  if (type == "string") {
    fits = value.is_string();
  } else if (type == "boolean") {
    fits = value.is_boolean();
  } else if (type == "integer") {
    fits = value.is_number() && NumberToInt64(value).second;
    // Separates the two ways an integer can fail. 1e30 is whole but too large and gets the range
    // message; 3.7 is not whole and falls through to the type message.
    const bool whole =
        value.is_number() && (!value.is_number_float() || value.get<double>() == std::trunc(value.get<double>()));
    if (!fits && whole) return Fail(Error::Text("参数 " + name + " 超出 64 位整数范围"));
  } else if (type == "array") {
    fits = value.is_array();
    if (fits && schema.contains("items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        TRY(CheckValue(value[i], schema["items"], name + "[" + std::to_string(i) + "]"));
      }
    }
  } else if (type == "object") {
    fits = value.is_object();
    if (fits && schema.contains("properties")) {
      // Walks the declared members, not the supplied ones, and passes over those that are absent.
      // At the top the name is empty and the key stands alone; further down it is joined with a
      // dot.
      for (const auto& [key, member] : schema["properties"].items()) {
        auto it = value.find(key);
        if (it != value.end()) TRY(CheckValue(*it, member, name.empty() ? key : name + "." + key));
      }
    }
  }
  if (!fits) return Fail(Error::Text("参数 " + name + " 必须是" + std::string(TypeName(type))));
  return Ok();
}

}  // namespace

Result<void> CheckArgs(const Args& args, const json::OrderedValue& schema) {
  if (!args.is_object()) return Ok();
  return CheckValue(args, schema, "");
}

namespace {
// Returns a pointer into args, valid only while args is alive and unchanged. Anything but an
// object is treated as having no arguments, which gives every reader its fallback.
const json::Value* Find(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

// Needed where the fallback is also a legal value, since BoolArg returns false for an absent
// argument as well as for false.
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
  // Zero stands for absent, not a number, fractional and out of range alike.
  return v ? NumberToInt64(*v).first : 0;
}

int64_t IntArg(const Args& args, std::string_view key) { return Int64Arg(args, key); }

std::vector<int64_t> IntSliceArg(const Args& args, std::string_view key) {
  std::vector<int64_t> out;
  const auto* v = Find(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    auto [n, ok] = NumberToInt64(item);
    // Items that are not 64-bit integers are left out, so positions may shift: [1, 2.5, 3] gives 1
    // and 3.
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
  // A value of another type reads as an empty string, so it is reported as missing, as is one made
  // up only of whitespace.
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
  // Int64Arg uses 0 for an absent value, so an explicit 0 cannot be told apart from it here.
  if (v == 0) return Fail(MissingArg(key));
  return v;
}

// ---------------------------------------------------------------- results

ToolResult ErrorResult(const Error& e) { return ToolResult{true, e.Text()}; }

Result<ToolResult> JSONResult(const Reply& reply) {
  auto fail = [](const Error& e) { return Fail(Error::Text("序列化结果失败: " + e.Text())); };
  std::string encoded = "{\"ok\":true}";
  if (reply.has_value()) {
    // has_value must be tested first, because encoded() dereferences the optional.
    if (!reply.encoded()) return fail(reply.encoded().error());
    encoded = *reply.encoded();
  }
  // The fixed success text takes this path too, so there is a single way out. When the filter
  // fails, its error is returned and the encoded text is not.
  auto filtered = FilterSecretKeys(encoded);
  if (!filtered) return fail(filtered.error());
  return ToolResult{false, std::move(*filtered)};
}

// ---------------------------------------------------------------- registry

Registry::Registry(std::function<bool()> allow_write) : allow_write_(std::move(allow_write)) {}

void Registry::Add(Tool tool) {
  tool.name = std::string(strings::TrimSpace(tool.name));
  if (tool.name.empty()) {
    std::fputs("mcp: tool without a name\n", stderr);
    std::abort();
  }
  // Growing the vector can move the tools, so pointers handed out by Offered do not survive a
  // later Add. Names are not compared with those already held.
  tools_.push_back(std::move(tool));
}

std::vector<const Tool*> Registry::Offered(bool include_write) const {
  std::vector<const Tool*> out;
  for (const auto& tool : tools_) {
    if (!tool.write || include_write) out.push_back(&tool);
  }
  return out;
}

Result<ToolResult> Registry::Call(const Tool& tool, const Context& ctx, const json::Value* arguments) const {
  // Absent or null arguments become an empty object, so the handler can look up keys without
  // testing for that case.
  Args args = json::Value::object();
  if (arguments && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return ErrorResult(Error::Text("参数不是合法的 JSON 对象: " + json::TypeError(*arguments, "", "object").Text()));
    }
    args = *arguments;
  }
  // Runs ahead of the write gate, so a mistyped call to a write tool reports the argument even
  // while writing is switched off.
  if (auto typed = CheckArgs(args, tool.inputSchema); !typed) return ErrorResult(typed.error());
  // The permission is asked for on each call to a write tool, so a change takes effect without
  // rebuilding the registry. Testing the function first matters, because calling an empty
  // std::function throws.
  if (tool.write && !(allow_write_ && allow_write_())) return ErrorResult(Error::Text(std::string(kWriteGateText)));
  auto reply = tool.handler(ctx, args);
  if (!reply) return ErrorResult(reply.error());
  return JSONResult(*reply);
}

}  // namespace zentora::mcp
