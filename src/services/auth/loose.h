// Tolerant reading of the loose replies the client interprets itself (team
// sub-drives, team members and privileges, plan and order summaries): a value
// may come under one of several member names, numbers may be JSON numbers or
// texts, and whatever cannot be read counts as absent instead of failing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zentora::auth {

// The value of the first key of `keys` that `object` holds with a non-null
// value; later keys are not consulted. Null when none does, or when `object`
// is not a JSON object.
const json::Value* FirstValue(const json::Value* object, std::initializer_list<std::string_view> keys);
const json::Value* FirstValue(const json::Value& object, std::initializer_list<std::string_view> keys);

// An integer read tolerantly: an integer gives itself; a finite JSON number
// is rounded to the nearest integer, halves away from zero; a text is trimmed
// of white space and read as a decimal integer, else as a decimal fraction
// rounded the same way. Nothing for anything else, and for values outside
// the 64-bit range.
std::optional<int64_t> ReadInt64(const json::Value* v);

// True for JSON true, a number equal to 1, or a text that is "1" or "true"
// once trimmed and lower-cased; false for anything else.
bool ReadBool(const json::Value* v);

// A JSON text as it is; the empty text for anything else.
std::string ReadString(const json::Value* v);

// A whole text read as a decimal 64-bit integer (an optional sign, digits,
// nothing else); nothing when it is not one.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

// A double rounded to the nearest integer, halves away from zero; nothing
// when it is not finite or does not fit in 64 bits.
std::optional<int64_t> RoundHalfAwayFromZero(double v);

}  // namespace zentora::auth
