#include "base/json.h"

namespace zentora::json {
namespace {

// nlohmann writes "<", ">", "&" and the two line separators as they are;
// they can only occur inside strings, so escaping them afterwards is safe.
std::string EscapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TypeName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

std::string Dump(const OrderedValue& v) {
  return EscapeHTML(v.dump(-1, ' ', false, OrderedValue::error_handler_t::replace));
}

std::string Dump(const Value& v) { return EscapeHTML(v.dump(-1, ' ', false, Value::error_handler_t::replace)); }

bool HasNonFinite(const Value& root) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const auto* v = stack.back();
    stack.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) return true;
    } else if (v->is_structured()) {
      for (const auto& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

std::string QuoteString(std::string_view text) { return Dump(Value(std::string(text))); }

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += TypeName(v);
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error::Text(std::move(msg));
}

Result<Value> Parse(std::string_view text) {
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    if (strings::TrimSpace(text).empty()) return Fail(Error::Text("unexpected end of JSON input"));
    return Fail(Error::Text("invalid character in JSON input"));
  }
  return v;
}

}  // namespace zentora::json
