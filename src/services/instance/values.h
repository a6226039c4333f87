// Reading the instance service's loose replies. Replies stay generic JSON
// values read through the loose reader's strict rules: a member of the
// wrong kind counts as missing, integers keep their full 64-bit precision,
// floating values are truncated and clamped into the 64-bit range, and
// flags count only when they are JSON true.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/loose/loose.h"

namespace zentora::services::instance {

using json::Value;

// The loose reader's strict rules, as the instance replies are read.
using loose::ArrayValues;
using loose::ClampToInt64;
using loose::Integer;
using loose::IsTrue;
using loose::Member;
using loose::Object;
using loose::ObjectAt;
using loose::Path;
using loose::Text;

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
