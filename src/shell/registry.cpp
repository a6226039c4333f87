/*
 * Keeps the bound methods in a vector, in registration order, with an index from ID to position;
 * Add fills both, Find goes through the index and ListJSON walks the vector.
 */
#include "shell/registry.h"

#include <set>

#include "shell/events.h"

namespace zentora::shell {

Result<void> Registry::Add(const ServiceBinding& service) {
  std::set<uint32_t> ids;
  for (const auto& m : service.methods) {
    // Checks IDs against earlier services and within this one. The loop ends before the first
    // write, so a clash leaves the table as it was.
    if (auto it = by_id_.find(m.id); it != by_id_.end() || !ids.insert(m.id).second) {
      const std::string other = it != by_id_.end() ? methods_[it->second].name : "another method";
      return Fail(Error::Text("bind " + m.name + ": method ID " + std::to_string(m.id) + " already used by " + other));
    }
  }
  for (const auto& m : service.methods) {
    // The size before push_back is the position the method is about to take: 0 for the first.
    by_id_.emplace(m.id, methods_.size());
    methods_.push_back(m);
  }
  return Ok();
}

const BoundMethod* Registry::Find(uint32_t id) const {
  auto it = by_id_.find(id);
  // Points into methods_, so it holds only until a later Add grows the vector.
  return it == by_id_.end() ? nullptr : &methods_[it->second];
}

std::string Registry::ListJSON(const std::vector<EventType>& events) const {
  json::OrderedValue out = json::OrderedValue::object();
  out["methods"] = json::OrderedValue::array();
  for (const auto& m : methods_) {
    json::OrderedValue one = json::OrderedValue::object();
    one["service"] = m.package + "." + m.type;
    one["method"] = m.method;
    one["name"] = m.name;
    one["id"] = m.id;
    one["arity"] = m.arity;
    out["methods"].push_back(std::move(one));
  }
  out["events"] = json::OrderedValue::array();
  for (const auto& e : events) {
    json::OrderedValue one = json::OrderedValue::object();
    one["name"] = e.name;
    one["payload"] = e.payload;
    out["events"].push_back(std::move(one));
  }
  return json::Dump(out);
}

}  // namespace zentora::shell
