/*
 * Helpers for picking values out of loosely typed JSON replies and checking entry commands, plus a
 * pass that strips login blocks from a whole JSON tree. That pass walks the tree with an explicit
 * stack and handles one object at a time, copying user names out before the blocks are erased.
 */
#include "services/instance/values.h"

#include "base/strings.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kBashPrefix = "#!/bin/bash\n";

bool AbsentOrNull(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Sets `name` from the credential's `user`, then, when that leaves it null,
// from its `username`, unless the object already holds a non-null `name`.
void FillUsername(Value& object, std::string_view name, const Value& cred) {
  if (!AbsentOrNull(object, name)) return;
  const Value* user = Member(&cred, "user");
  // Creates the member even when no name is found, leaving it null, so a later credential can
  // still fill it; the first non-null name wins.
  object[std::string(name)] = user ? *user : Value(nullptr);
  if (!object[std::string(name)].is_null()) return;
  const Value* username = Member(&cred, "username");
  object[std::string(name)] = username ? *username : Value(nullptr);
}

void RedactObject(Value& object) {
  if (auto auths = object.find("sshAuths"); auths != object.end() && auths->is_array()) {
    // A copy, because FillUsername adds members to the object that holds this list.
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
    // Without a nested BaseOn.Cred, the block itself is read for the user name.
    FillUsername(object, "sshUsername", cred ? *cred : block);
  }
  object.erase("sshAuths");
  object.erase("sshAuth");
}

}  // namespace

// The result refers into `reply`, which must outlive it.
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
    // Skips UTF-8 continuation bytes (10xxxxxx): E5 B7 B2 counts once, for E5.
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
      // Must precede the pushes below: it adds and erases members, and a pointer to an erased one
      // would dangle.
      RedactObject(*v);
      for (auto& [key, member] : v->items()) stack.push_back(&member);
    }
  }
}

}  // namespace zentora::services::instance
