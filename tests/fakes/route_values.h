// Values the stand-in's route files read and make alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fakes/fake_service.h"

namespace zentora::fakes::routes {

inline constexpr int64_t kDay = 24 * 3600;

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A whole number member of an object (a fraction is cut), else `fallback`.
inline int64_t Int(const json::Value& v, const char* key, int64_t fallback = 0) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return fallback;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// A whole number query member, else `fallback`.
inline int64_t QueryInt(const RecordedRequest& r, const std::string& name, int64_t fallback = 0) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return fallback;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return fallback;
  }
}

// A storage plan's order as the service lists it.
inline json::Value MakeOrder(int64_t order_id, int64_t domain, const json::Value& item, int64_t deadline,
                             bool auto_renewal) {
  return json::Value{{"id", order_id},
                     {"domain", domain},
                     {"item", item},
                     {"item_id", Int(item, "id")},
                     {"deadlineTime", {{"seconds", deadline}}},
                     {"autoRenewal", auto_renewal}};
}

}  // namespace zentora::fakes::routes
