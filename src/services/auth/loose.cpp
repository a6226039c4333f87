/*
 * Lenient readers for JSON values, where a number may come as an integer, a fraction or text, and
 * a flag as a boolean, a number or text. FirstValue picks a field from several possible names and
 * gives null when none fits; the Read functions accept that null, so the two chain without a check
 * in between.
 */
#include "services/auth/loose.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace zentora::auth {

const json::Value* FirstValue(const json::Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return nullptr;
  for (auto key : keys) {
    auto it = object->find(key);
    // A JSON null counts as missing, so the next key is tried. The result points into the object
    // and is good only while that object lives unchanged.
    if (it != object->end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

const json::Value* FirstValue(const json::Value& object, std::initializer_list<std::string_view> keys) {
  return FirstValue(&object, keys);
}

std::optional<int64_t> RoundHalfAwayFromZero(double v) {
  // NaN would slip through the range test below, as its comparisons are false, and casting it to
  // an integer is undefined.
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);  // std::round rounds halves away from zero
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(r);
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  // from_chars refuses a leading "+", so it is removed here; "+-5" is rejected, or it would then
  // read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The whole text must be used up: "12abc" and "12.5" both fail here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

namespace {

std::optional<double> ParseDecimalDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double out = 0;
  // from_chars ignores the locale, unlike strtod.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int64_t> ReadInt64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return RoundHalfAwayFromZero(v->get<double>());
  if (v->is_string()) {
    auto text = strings::TrimSpace(v->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // Whole numbers are parsed exactly first, because a double would turn "9007199254740993" into
    // 9007199254740992.
    if (auto i = ParseDecimalInt64(text)) return i;
    // "2.5" gives 3, "-2.5" gives -3 and "1e3" gives 1000; "inf" parses but is refused by the
    // rounding.
    if (auto d = ParseDecimalDouble(text)) return RoundHalfAwayFromZero(*d);
    return std::nullopt;
  }
  return std::nullopt;
}

bool ReadBool(const json::Value* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Only exactly 1 is true; 2 or -1 read as false.
  if (v->is_number()) return v->get<double>() == 1.0;
  if (v->is_string()) {
    auto text = strings::ToLower(strings::TrimSpace(v->get_ref<const std::string&>()));
    return text == "1" || text == "true";
  }
  return false;
}

std::string ReadString(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace zentora::auth
