// The settings store: an in-memory copy of the app_settings table that
// answers reads without the database and writes every change to the table
// before it changes the copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"

namespace zentora::appconfig {

class Store {
 public:
  // A store that has not loaded: every Get answers not found until the first
  // Load, Set or Delete.
  explicit Store(db::Queries queries, const Clock& clock = Clock::System()) : queries_(queries), clock_(&clock) {}

  // A loaded store; fails with the database's failure.
  static Result<std::unique_ptr<Store>> New(const Context& ctx, db::Queries queries,
                                            const Clock& clock = Clock::System());
  // A loaded store that shares the database it reads, so the connection
  // lives as long as the store does.
  static Result<std::shared_ptr<Store>> Open(const Context& ctx, std::shared_ptr<db::Database> database,
                                             const Clock& clock = Clock::System());

  // Replaces the copy with every row of the table; on failure the copy stays.
  Result<void> Load(const Context& ctx);
  // The value from the copy; never touches the database. Thread-safe.
  std::optional<std::string> Get(const std::string& key) const;
  // Writes the row (stamped with the current Unix second), then the copy.
  Result<void> Set(const Context& ctx, const std::string& key, const std::string& value);
  // Deletes the row (a missing row is no failure), then the key from the copy.
  Result<void> Delete(const Context& ctx, const std::string& key);

  // Get and decode: not found leaves `target` untouched and gives false.
  template <typename T>
  Result<bool> GetJSON(const std::string& key, T& target) const {
    auto value = Get(key);
    if (!value) return false;
    TRY(json::DecodeInto(*value, target));
    return true;
  }

  // Encode compactly and Set; an encoding failure writes nothing.
  template <typename T>
  Result<void> SetJSON(const Context& ctx, const std::string& key, const T& value) {
    auto text = TRY(json::Encode(value));
    return Set(ctx, key, text);
  }

 private:
  std::shared_ptr<db::Database> database_;  // set by Open: what queries_ runs on
  db::Queries queries_;
  const Clock* clock_;
  mutable std::shared_mutex mu_;  // guards cache_ and loaded_
  std::mutex table_mu_;           // serialises writes from statement to copy
  std::map<std::string, std::string> cache_;
  bool loaded_ = false;
};

}  // namespace zentora::appconfig
