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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 with `bad`
// set to the length of its maximal invalid prefix (at least 1).
size_t Utf8Sequence(std::string_view s, size_t& bad) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    bool ok = i < s.size() && (i == 1 ? b(i) >= lo && b(i) <= hi : IsContinuation(b(i)));
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `s[i]`, or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// One pass over outside text before the parser sees it: counts the nesting
// of arrays and objects (so nothing deeper than the limit is ever built or
// walked recursively) and replaces invalid UTF-8 and unpaired surrogate
// escapes with U+FFFD. Returns the text to parse (a copy only when
// something was replaced).
Result<std::string_view> Prepare(std::string_view text, std::string& fixed) {
  bool changed = false;
  size_t copied = 0;  // text[copied, i) is still to be appended to `fixed`
  auto replace = [&](size_t from, size_t to) {
    if (!changed) fixed.reserve(text.size() + 16);
    changed = true;
    fixed.append(text, copied, from - copied);
    fixed += kReplacement;
    copied = to;
  };
  int depth = 0;
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      size_t n = Utf8Sequence(text.substr(i), bad);
      if (n == 0) {
        replace(i, i + bad);
        i += bad;
      } else {
        i += n;
      }
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        int unit = EscapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int next = EscapedUnit(text, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
            continue;
          }
          replace(i, i + 6);
          i += 6;
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, i + 6);
          i += 6;
          continue;
        }
        i += 2;  // the escaped character cannot end the string
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return Fail(Error::Text("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  if (!changed) return text;
  fixed.append(text, copied, std::string_view::npos);
  return std::string_view(fixed);
}

}  // namespace

Result<Value> Parse(std::string_view raw) {
  std::string fixed;
  auto text = TRY(Prepare(raw, fixed));
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    if (strings::TrimSpace(text).empty()) return Fail(Error::Text("unexpected end of JSON input"));
    return Fail(Error::Text("invalid character in JSON input"));
  }
  return v;
}

}  // namespace zentora::json
