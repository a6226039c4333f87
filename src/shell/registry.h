// The table of bound methods, keyed by method ID.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "binding/bind.h"
#include "shell/events.h"

namespace zentora::shell {

class Registry {
 public:
  // Adds every method of a service. Fails, adding nothing of it, when a name
  // is already bound or two names share an ID.
  Result<void> Add(const ServiceBinding& service);

  // The method with that ID, or null. The table is not changed once the
  // application runs, so lookups need no lock.
  const BoundMethod* Find(uint32_t id) const;

  // Every method in registration order.
  const std::vector<BoundMethod>& methods() const { return methods_; }

  // The JSON printed by --list-methods: the methods (service, method, name,
  // id, arity) and the process's custom events (name, payload) in order.
  std::string ListJSON(const std::vector<EventType>& events) const;

 private:
  std::vector<BoundMethod> methods_;
  std::unordered_map<uint32_t, size_t> by_id_;
};

}  // namespace zentora::shell
