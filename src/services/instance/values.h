// Reading the service's loose replies. Replies stay generic JSON values:
// a member of the wrong kind counts as missing, numbers are read by one
// tolerant rule, and flags count only when they are JSON true. Integers
// keep their full 64-bit precision; floating values are truncated and
// clamped into the 64-bit range, never converted out of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zentora::services::instance {

using json::Value;

// The value when it is a JSON object, else null.
const Value* Object(const Value* v);
// The member `key` of an object, else null (also for a null object).
const Value* Member(const Value* v, std::string_view key);
// Members along a path: Path(v, {"a", "b"}) is v.a.b, or null.
const Value* Path(const Value* v, std::initializer_list<std::string_view> keys);
// The object along a path, or null.
const Value* ObjectAt(const Value* v, std::initializer_list<std::string_view> keys);

// An integer unchanged; a floating value truncated toward zero (clamped to
// the 64-bit range, 0 for NaN); a text read as a base-10 integer (0 when it
// is not one, the nearest limit when it overflows); 0 for anything else.
int64_t Integer(const Value* v);
// A double truncated toward zero and clamped into the 64-bit range; 0 for NaN.
int64_t ClampToInt64(double d);
// True only for JSON true.
bool IsTrue(const Value* v);
// The text of a JSON string, else empty.
std::string Text(const Value* v);
// The elements of a list, else none.
std::vector<const Value*> ArrayValues(const Value* v);
// The reply's `data` when it is an object, else the reply itself.
const Value& EnvelopeData(const Value& reply);
// The first candidate that is 1 or more, else 0.
int64_t Positive(std::initializer_list<int64_t> candidates);
// The compact JSON text of a value (members of objects in name order).
std::string JsonString(const Value& v);
// Unicode code points of a UTF-8 text.
size_t CodePoints(std::string_view text);
// Whether an entry command begins with "#!/bin/bash" and a line feed.
bool HasBashPrefix(std::string_view command);
// Whether the trimmed command is exactly "#!/bin/bash" (then it is not sent).
bool IsBareBashCommand(std::string_view command);

// Strips connection credentials from a value at any depth, in place: every
// object loses `sshAuths` and `sshAuth`, keeping the user names they held as
// `sshUsername` and `rdpUsername`. Walks with a stack of its own, so any
// depth is safe.
void RedactCredentials(Value& root);

}  // namespace zentora::services::instance

namespace zentora::services::instance {

// 1001 "当前实例状态不支持此操作，请刷新后重试": the action is not allowed now.
Error InvalidOperation();
// 1001 with the given message.
Error InvalidInput(std::string_view message);

}  // namespace zentora::services::instance
