/*
 * Reads values out of parsed JSON without ever reporting an error: a null pointer, an empty
 * optional, 0 or false stands for whatever is missing or of the wrong kind. The lookups return
 * pointers into the caller's document, so they hold only while it lives unchanged, and a null
 * result can be fed straight into the next call. Integers take two routes: ReadInt64 goes through
 * ParseWhole and RoundHalfAwayFromZero and may give nothing, while Integer goes through
 * ParseDecimal and ClampToInt64 and gives a number in every case.
 */
#include "internal/loose/loose.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace zentora::loose {
namespace {

// A base-10 integer text clamped to the 64-bit range; 0 when it is not one.
int64_t ParseDecimal(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // With non-digits ruled out here, "12a" gives 0 rather than 12, and a from_chars failure below
  // can only mean overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Read unsigned because the magnitude of the lowest int64_t, 2^63, does not fit in an int64_t.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) {
    // A magnitude of exactly 2^63 also ends here, and the limit is its exact value; negating it
    // after a cast would overflow.
    if (magnitude > kMaxPositive) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// A whole decimal text as a T (a "+" allowed, not before a "-"); from_chars
// ignores the locale, unlike strtod.
template <typename T, typename Format>
std::optional<T> ParseWhole(std::string_view text, Format format) {
  // from_chars takes a leading "-" but no "+", so the plus is dropped first; without the second
  // check "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, format);
  // Stopping early counts as failure, so "2.5" is no integer and ReadInt64 goes on to read it as a
  // fraction.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Exponents are accepted ("1e3"), and so are "inf" and "nan", which RoundHalfAwayFromZero then
// turns away.
std::optional<double> ParseDecimalDouble(std::string_view text) {
  return ParseWhole<double>(text, std::chars_format::general);
}

}  // namespace

const Value* Object(const Value* v) { return v && v->is_object() ? v : nullptr; }

const Value* Member(const Value* v, std::string_view key) {
  if (!Object(v)) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Value* Path(const Value* v, std::initializer_list<std::string_view> keys) {
  // A missing step makes v null and Member passes that on; with no keys the result is v itself.
  for (auto key : keys) v = Member(v, key);
  return v;
}

const Value* ObjectAt(const Value* v, std::initializer_list<std::string_view> keys) { return Object(Path(v, keys)); }

const Value* FirstValue(const Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return nullptr;
  for (auto key : keys) {
    auto it = object->find(key);
    // Unlike in Member, a null member counts as missing: for {"a": null, "b": 5}, keys a then b
    // give 5.
    if (it != object->end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

const Value* FirstValue(const Value& object, std::initializer_list<std::string_view> keys) {
  return FirstValue(&object, keys);
}

std::vector<const Value*> ArrayValues(const Value* v) {
  std::vector<const Value*> out;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& element : *v) out.push_back(&element);
  return out;
}

std::string Text(const Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::optional<int64_t> RoundHalfAwayFromZero(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);  // std::round rounds halves away from zero
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  // The range test must come first, since casting a double that does not fit is undefined.
  return static_cast<int64_t>(r);
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) { return ParseWhole<int64_t>(text, 10); }

std::optional<int64_t> ReadInt64(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values and would let large
  // ones wrap negative.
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
    // Tried before the double reading, which is exact only up to 2^53: "9007199254740993" would
    // lose its last digit.
    if (auto i = ParseDecimalInt64(text)) return i;
    if (auto d = ParseDecimalDouble(text)) return RoundHalfAwayFromZero(*d);
    return std::nullopt;
  }
  return std::nullopt;
}

int64_t ClampToInt64(double d) {
  // NaN fails both comparisons below and would reach the cast.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it is clamped.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

int64_t Integer(const Value* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return ClampToInt64(v->get<double>());
  // The text is not trimmed and may hold no fraction: " 7" and "2.9" give 0, where ReadInt64 gives
  // 7 and 3.
  if (v->is_string()) return ParseDecimal(v->get_ref<const std::string&>());
  return 0;
}

bool ReadBool(const Value* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() == 1.0;
  if (v->is_string()) {
    auto text = strings::ToLower(strings::TrimSpace(v->get_ref<const std::string&>()));
    return text == "1" || text == "true";
  }
  return false;
}

bool IsTrue(const Value* v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace zentora::loose
