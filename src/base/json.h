// The JSON codec: the one place that knows how records become JSON and back.
//
// Records are plain structs that list their members once:
//
//   struct Selection {
//     std::string scopeType;
//     int64_t teamId = 0;
//     ZJSON_FIELDS(Selection, scopeType, teamId)
//   };
//
// (ZJSON_NAMED lists fields whose JSON name differs from the member's.)
//
// Reading matches member names without regard to ASCII case (an exact match
// wins), ignores undeclared members, leaves absent members and nulls as they
// were, fails the whole decode when a value's JSON type does not fit its
// field, reads invalid UTF-8 as U+FFFD and refuses nesting deeper than 512. Writing keeps declaration order, sorts map
// keys, is compact, writes
// "<", ">", "&", U+2028 and U+2029 as \u escapes, replaces invalid UTF-8 with
// U+FFFD and never throws. 64-bit integers are int64_t; a floating value is
// never turned into an integer field.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace zentora::json {

// A parsed JSON value. Objects keep their keys sorted, which is also how
// values passed through from the service are written back.
using Value = nlohmann::json;
// A value being written: objects keep insertion (declaration) order.
using OrderedValue = nlohmann::ordered_json;

template <typename T, typename M>
struct Field {
  std::string_view name;
  M T::*member;
  bool omit_empty;
};

// A field descriptor; omit_empty leaves the member out of the output when it
// holds its zero value (empty text, 0, false, empty list or map, nullopt).
template <typename T, typename M>
constexpr Field<T, M> F(std::string_view name, M T::*member, bool omit_empty = false) {
  return Field<T, M>{name, member, omit_empty};
}

template <typename T>
concept Record = requires {
  T::JsonFields();
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// An enum written as its text. Its namespace declares
//   std::string_view JsonEnumText(E value);
//   std::optional<E> JsonEnumParse(std::string_view text, E*);
// (the pointer only selects the overload); reading a text that names no
// value fails the decode like any type mismatch.
template <typename T>
concept TextEnum = std::is_enum_v<T> && requires(T v, std::string_view text) {
  { JsonEnumText(v) } -> std::convertible_to<std::string_view>;
  { JsonEnumParse(text, static_cast<T*>(nullptr)) } -> std::same_as<std::optional<T>>;
};

// ---------------------------------------------------------------- writing

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <typename T>
Result<void> ToValue(const T& v, OrderedValue& out);

template <Record T>
Result<void> RecordToValue(const T& v, OrderedValue& out) {
  out = OrderedValue::object();
  Result<void> status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!status) return;
          const auto& member = v.*(field.member);
          if (field.omit_empty && IsEmptyValue(member)) return;
          OrderedValue child;
          status = ToValue(member, child);
          if (status) out[std::string(field.name)] = std::move(child);
        };
        (one(f), ...);
      },
      T::JsonFields());
  return status;
}

template <typename T>
Result<void> ToValue(const T& v, OrderedValue& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_integral_v<T>) {
    out = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return Fail(Error::Text("json: unsupported value: " + std::to_string(v)));
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (TextEnum<T>) {
    out = std::string(JsonEnumText(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out = nullptr;
      return Ok();
    }
    return ToValue(*v, out);
  } else if constexpr (IsVector<T>::value) {
    out = OrderedValue::array();
    for (const auto& item : v) {
      OrderedValue child;
      TRY(ToValue(item, child));
      out.push_back(std::move(child));
    }
  } else if constexpr (IsStringMap<T>::value) {
    out = OrderedValue::object();  // std::map iterates in key order
    for (const auto& [key, item] : v) {
      OrderedValue child;
      TRY(ToValue(item, child));
      out[key] = std::move(child);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = OrderedValue::parse(v.dump(-1, ' ', false, Value::error_handler_t::replace));
  } else if constexpr (std::is_same_v<T, OrderedValue>) {
    out = v;
  } else if constexpr (Record<T>) {
    return RecordToValue(v, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

// Compact text of a value with the escaping rules above.
std::string Dump(const OrderedValue& v);
std::string Dump(const Value& v);

// The JSON text of a record or value; fails only on NaN or infinity.
template <typename T>
Result<std::string> Encode(const T& v) {
  OrderedValue out;
  TRY(ToValue(v, out));
  return Dump(out);
}

// Whether a parsed value holds a number with no JSON form (NaN, infinity).
// Iterative, so any depth is safe.
bool HasNonFinite(const Value& root);

// A JSON string literal for the text, escaped as above.
std::string QuoteString(std::string_view text);

// ---------------------------------------------------------------- reading

Error TypeError(const Value& v, std::string_view field, std::string_view want);

template <typename T>
Result<void> FromValue(const Value& v, T& out, std::string_view field = {});

template <Record T>
Result<void> RecordFromValue(const Value& v, T& out, std::string_view) {
  auto fields = T::JsonFields();
  for (const auto& [key, child] : v.items()) {
    Result<void> status;
    bool matched = false;
    // An exact name match wins over a case-insensitive one.
    for (int pass = 0; pass < 2 && !matched; ++pass) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& field) {
              if (matched) return;
              bool hit = pass == 0 ? field.name == key : strings::EqualFold(field.name, key);
              if (!hit) return;
              matched = true;
              status = FromValue(child, out.*(field.member), field.name);
            };
            (one(f), ...);
          },
          fields);
    }
    if (!status) return status;
  }
  return Ok();
}

template <typename T>
Result<void> FromValue(const Value& v, T& out, std::string_view field) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return Ok();
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Fail(TypeError(v, field, "bool"));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(v, field, "integer"));
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return Fail(TypeError(v, field, "unsigned integer"));
      }
      if (std::cmp_less(i, std::numeric_limits<T>::min()) || std::cmp_greater(i, std::numeric_limits<T>::max())) {
        return Fail(TypeError(v, field, "integer"));
      }
      out = static_cast<T>(i);
    } else {
      return Fail(TypeError(v, field, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(TypeError(v, field, "number"));
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(v, field, "string"));
    out = v.get_ref<const std::string&>();
  } else if constexpr (TextEnum<T>) {
    if (!v.is_string()) return Fail(TypeError(v, field, "string"));
    auto parsed = JsonEnumParse(v.get_ref<const std::string&>(), static_cast<T*>(nullptr));
    if (!parsed) return Fail(TypeError(v, field, "known name"));
    out = *parsed;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (out) inner = *out;
    TRY(FromValue(v, inner, field));
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Fail(TypeError(v, field, "array"));
    T items;
    items.reserve(v.size());
    for (const auto& child : v) {
      typename T::value_type item{};
      TRY(FromValue(child, item, field));
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Fail(TypeError(v, field, "object"));
    for (const auto& [key, child] : v.items()) {
      typename T::mapped_type item{};
      TRY(FromValue(child, item, field));
      out[key] = std::move(item);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return Fail(TypeError(v, field, "object"));
    return RecordFromValue(v, out, field);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

// The deepest nesting of arrays and objects that outside input may have.
inline constexpr int kMaxDepth = 512;

// Parses JSON text; a syntax error is a failure, never an exception. Invalid
// UTF-8 and unpaired surrogate escapes read as U+FFFD, as when writing.
// Nesting deeper than kMaxDepth fails before any value is built, so no input
// can exhaust the stack of the code that walks the result.
Result<Value> Parse(std::string_view text);

// Decodes JSON text into `out`, keeping what the text does not set.
template <typename T>
Result<void> DecodeInto(std::string_view text, T& out) {
  auto v = TRY(Parse(text));
  return FromValue(v, out);
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  TRY(DecodeInto(text, out));
  return out;
}

}  // namespace zentora::json

// ---------------------------------------------------------------- macros

#define ZJSON_PP_CAT_(a, b) a##b
#define ZJSON_PP_CAT(a, b) ZJSON_PP_CAT_(a, b)
#define ZJSON_PP_NARG(...) ZJSON_PP_NARG_(__VA_ARGS__, ZJSON_PP_RSEQ())
#define ZJSON_PP_NARG_(...) ZJSON_PP_ARG_N(__VA_ARGS__)
#define ZJSON_PP_ARG_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, \
                       _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40,  \
                       N, ...)                                                                                         \
  N
#define ZJSON_PP_RSEQ()                                                                                               \
  40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, \
      11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1
#define ZJSON_F_(T, m) ::zentora::json::F(#m, &T::m)
#define ZJSON_E1(T, m) ZJSON_F_(T, m)
#define ZJSON_E2(T, m, ...) ZJSON_F_(T, m), ZJSON_E1(T, __VA_ARGS__)
#define ZJSON_E3(T, m, ...) ZJSON_F_(T, m), ZJSON_E2(T, __VA_ARGS__)
#define ZJSON_E4(T, m, ...) ZJSON_F_(T, m), ZJSON_E3(T, __VA_ARGS__)
#define ZJSON_E5(T, m, ...) ZJSON_F_(T, m), ZJSON_E4(T, __VA_ARGS__)
#define ZJSON_E6(T, m, ...) ZJSON_F_(T, m), ZJSON_E5(T, __VA_ARGS__)
#define ZJSON_E7(T, m, ...) ZJSON_F_(T, m), ZJSON_E6(T, __VA_ARGS__)
#define ZJSON_E8(T, m, ...) ZJSON_F_(T, m), ZJSON_E7(T, __VA_ARGS__)
#define ZJSON_E9(T, m, ...) ZJSON_F_(T, m), ZJSON_E8(T, __VA_ARGS__)
#define ZJSON_E10(T, m, ...) ZJSON_F_(T, m), ZJSON_E9(T, __VA_ARGS__)
#define ZJSON_E11(T, m, ...) ZJSON_F_(T, m), ZJSON_E10(T, __VA_ARGS__)
#define ZJSON_E12(T, m, ...) ZJSON_F_(T, m), ZJSON_E11(T, __VA_ARGS__)
#define ZJSON_E13(T, m, ...) ZJSON_F_(T, m), ZJSON_E12(T, __VA_ARGS__)
#define ZJSON_E14(T, m, ...) ZJSON_F_(T, m), ZJSON_E13(T, __VA_ARGS__)
#define ZJSON_E15(T, m, ...) ZJSON_F_(T, m), ZJSON_E14(T, __VA_ARGS__)
#define ZJSON_E16(T, m, ...) ZJSON_F_(T, m), ZJSON_E15(T, __VA_ARGS__)
#define ZJSON_E17(T, m, ...) ZJSON_F_(T, m), ZJSON_E16(T, __VA_ARGS__)
#define ZJSON_E18(T, m, ...) ZJSON_F_(T, m), ZJSON_E17(T, __VA_ARGS__)
#define ZJSON_E19(T, m, ...) ZJSON_F_(T, m), ZJSON_E18(T, __VA_ARGS__)
#define ZJSON_E20(T, m, ...) ZJSON_F_(T, m), ZJSON_E19(T, __VA_ARGS__)
#define ZJSON_E21(T, m, ...) ZJSON_F_(T, m), ZJSON_E20(T, __VA_ARGS__)
#define ZJSON_E22(T, m, ...) ZJSON_F_(T, m), ZJSON_E21(T, __VA_ARGS__)
#define ZJSON_E23(T, m, ...) ZJSON_F_(T, m), ZJSON_E22(T, __VA_ARGS__)
#define ZJSON_E24(T, m, ...) ZJSON_F_(T, m), ZJSON_E23(T, __VA_ARGS__)
#define ZJSON_E25(T, m, ...) ZJSON_F_(T, m), ZJSON_E24(T, __VA_ARGS__)
#define ZJSON_E26(T, m, ...) ZJSON_F_(T, m), ZJSON_E25(T, __VA_ARGS__)
#define ZJSON_E27(T, m, ...) ZJSON_F_(T, m), ZJSON_E26(T, __VA_ARGS__)
#define ZJSON_E28(T, m, ...) ZJSON_F_(T, m), ZJSON_E27(T, __VA_ARGS__)
#define ZJSON_E29(T, m, ...) ZJSON_F_(T, m), ZJSON_E28(T, __VA_ARGS__)
#define ZJSON_E30(T, m, ...) ZJSON_F_(T, m), ZJSON_E29(T, __VA_ARGS__)
#define ZJSON_E31(T, m, ...) ZJSON_F_(T, m), ZJSON_E30(T, __VA_ARGS__)
#define ZJSON_E32(T, m, ...) ZJSON_F_(T, m), ZJSON_E31(T, __VA_ARGS__)
#define ZJSON_E33(T, m, ...) ZJSON_F_(T, m), ZJSON_E32(T, __VA_ARGS__)
#define ZJSON_E34(T, m, ...) ZJSON_F_(T, m), ZJSON_E33(T, __VA_ARGS__)
#define ZJSON_E35(T, m, ...) ZJSON_F_(T, m), ZJSON_E34(T, __VA_ARGS__)
#define ZJSON_E36(T, m, ...) ZJSON_F_(T, m), ZJSON_E35(T, __VA_ARGS__)
#define ZJSON_E37(T, m, ...) ZJSON_F_(T, m), ZJSON_E36(T, __VA_ARGS__)
#define ZJSON_E38(T, m, ...) ZJSON_F_(T, m), ZJSON_E37(T, __VA_ARGS__)
#define ZJSON_E39(T, m, ...) ZJSON_F_(T, m), ZJSON_E38(T, __VA_ARGS__)
#define ZJSON_E40(T, m, ...) ZJSON_F_(T, m), ZJSON_E39(T, __VA_ARGS__)

// Lists a record's members, each written under its own name.
#define ZJSON_FIELDS(T, ...)                                                                   \
  static constexpr auto JsonFields() {                                                         \
    return std::make_tuple(ZJSON_PP_CAT(ZJSON_E, ZJSON_PP_NARG(__VA_ARGS__))(T, __VA_ARGS__)); \
  }

// Lists a record's members as explicit descriptors: ZJSON_NAMED(F("a_b", &T::ab), ...).
#define ZJSON_NAMED(...) \
  static constexpr auto JsonFields() { return std::make_tuple(__VA_ARGS__); }
