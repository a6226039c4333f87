#include "services/instance/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kBashPrefix = "#!/bin/bash\n";

int64_t ParseDecimal(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) {
    if (magnitude > kMaxPositive) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

bool AbsentOrNull(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Sets `name` from the credential's `user`, then, when that leaves it null,
// from its `username`, unless the object already holds a non-null `name`.
void FillUsername(Value& object, std::string_view name, const Value& cred) {
  if (!AbsentOrNull(object, name)) return;
  const Value* user = Member(&cred, "user");
  object[std::string(name)] = user ? *user : Value(nullptr);
  if (!object[std::string(name)].is_null()) return;
  const Value* username = Member(&cred, "username");
  object[std::string(name)] = username ? *username : Value(nullptr);
}

void RedactObject(Value& object) {
  if (auto auths = object.find("sshAuths"); auths != object.end() && auths->is_array()) {
    const Value list = *auths;
    for (const auto& element : list) {
      const Value* cred = ObjectAt(&element, {"BaseOn", "Cred"});
      if (cred) FillUsername(object, "sshUsername", *cred);
      const Value* rdp = ObjectAt(&element, {"BaseOn", "RdpCred"});
      if (rdp) FillUsername(object, "rdpUsername", *rdp);
    }
  }
  if (auto auth = object.find("sshAuth"); auth != object.end() && auth->is_object()) {
    const Value block = *auth;
    const Value* cred = ObjectAt(&block, {"BaseOn", "Cred"});
    FillUsername(object, "sshUsername", cred ? *cred : block);
  }
  object.erase("sshAuths");
  object.erase("sshAuth");
}

}  // namespace

const Value* Object(const Value* v) { return v && v->is_object() ? v : nullptr; }

const Value* Member(const Value* v, std::string_view key) {
  if (!Object(v)) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Value* Path(const Value* v, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) v = Member(v, key);
  return v;
}

const Value* ObjectAt(const Value* v, std::initializer_list<std::string_view> keys) { return Object(Path(v, keys)); }

int64_t ClampToInt64(double d) {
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
  if (v->is_string()) return ParseDecimal(v->get_ref<const std::string&>());
  return 0;
}

bool IsTrue(const Value* v) { return v && v->is_boolean() && v->get<bool>(); }

std::string Text(const Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::vector<const Value*> ArrayValues(const Value* v) {
  std::vector<const Value*> out;
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& element : *v) out.push_back(&element);
  return out;
}

const Value& EnvelopeData(const Value& reply) {
  const Value* data = ObjectAt(&reply, {"data"});
  return data ? *data : reply;
}

int64_t Positive(std::initializer_list<int64_t> candidates) {
  for (auto c : candidates) {
    if (c >= 1) return c;
  }
  return 0;
}

std::string JsonString(const Value& v) { return json::Dump(v); }

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool HasBashPrefix(std::string_view command) { return command.starts_with(kBashPrefix); }

bool IsBareBashCommand(std::string_view command) { return strings::TrimSpace(command) == "#!/bin/bash"; }

void RedactCredentials(Value& root) {
  std::vector<Value*> stack{&root};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (auto& element : *v) stack.push_back(&element);
    } else if (v->is_object()) {
      RedactObject(*v);
      for (auto& [key, member] : v->items()) stack.push_back(&member);
    }
  }
}

}  // namespace zentora::services::instance
