// Reading the service's loose JSON replies, the ones the client interprets
// itself instead of decoding into records: a value may be missing or of
// another kind, numbers may come as JSON numbers or as texts, and whatever
// cannot be read counts as absent instead of failing the reply.
//
// Two number rules and two flag rules exist because the replies differ:
// ReadInt64 and ReadBool are the tolerant readings (rounding, "1"/"true"
// texts), Integer and IsTrue the strict ones (truncation, JSON true only).
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zentora::loose {

using json::Value;

// ---- finding values

// The value when it is a JSON object, else null.
const Value* Object(const Value* v);
// The member `key` of an object (null members included), else null (also for
// a null or non-object value).
const Value* Member(const Value* v, std::string_view key);
// Members along a path: Path(v, {"a", "b"}) is v.a.b, or null.
const Value* Path(const Value* v, std::initializer_list<std::string_view> keys);
// The object along a path, or null.
const Value* ObjectAt(const Value* v, std::initializer_list<std::string_view> keys);
// The value of the first key of `keys` that `object` holds with a non-null
// value; later keys are not consulted. Null when none does, or when `object`
// is not a JSON object.
const Value* FirstValue(const Value* object, std::initializer_list<std::string_view> keys);
const Value* FirstValue(const Value& object, std::initializer_list<std::string_view> keys);
// The elements of a list, else none.
std::vector<const Value*> ArrayValues(const Value* v);

// ---- texts

// The text of a JSON string, else empty.
std::string Text(const Value* v);

// ---- numbers, tolerant: rounded, nothing when unreadable

// An integer gives itself; a finite JSON number is rounded to the nearest
// integer, halves away from zero; a text is trimmed of white space and read
// as a decimal integer, else as a decimal fraction rounded the same way.
// Nothing for anything else, and for values outside the 64-bit range.
std::optional<int64_t> ReadInt64(const Value* v);
// A whole text read as a decimal 64-bit integer (an optional sign, digits,
// nothing else); nothing when it is not one.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);
// A double rounded to the nearest integer, halves away from zero; nothing
// when it is not finite or does not fit in 64 bits.
std::optional<int64_t> RoundHalfAwayFromZero(double v);

// ---- numbers, strict: truncated, 0 when unreadable

// An integer unchanged; a floating value truncated toward zero (clamped to
// the 64-bit range, 0 for NaN); a text read as a base-10 integer (0 when it
// is not one, the nearest limit when it overflows); 0 for anything else.
int64_t Integer(const Value* v);
// A double truncated toward zero and clamped into the 64-bit range; 0 for NaN.
int64_t ClampToInt64(double d);

// ---- flags

// True for JSON true, a number equal to 1, or a text that is "1" or "true"
// once trimmed and lower-cased; false for anything else.
bool ReadBool(const Value* v);
// True only for JSON true.
bool IsTrue(const Value* v);

}  // namespace zentora::loose
