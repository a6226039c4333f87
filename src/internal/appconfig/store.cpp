/*
 * Keeps a map in memory in step with the settings table. Load, Set and Delete hold table_mu_
 * throughout and take mu_ second, only to change the map, so Get never waits for a statement to
 * run. A failed statement returns before the map changes.
 */
#include "internal/appconfig/store.h"

namespace zentora::appconfig {

Result<std::unique_ptr<Store>> Store::New(const Context& ctx, db::Queries queries, const Clock& clock) {
  auto store = std::make_unique<Store>(queries, clock);
  TRY(store->Load(ctx));
  return store;
}

Result<std::shared_ptr<Store>> Store::Open(const Context& ctx, std::shared_ptr<db::Database> database,
                                           const Clock& clock) {
  if (!database) return Fail(Error::Text("settings store: no database"));
  auto store = std::make_shared<Store>(db::Queries(*database), clock);
  store->database_ = std::move(database);
  TRY(store->Load(ctx));
  return store;
}

Result<void> Store::Load(const Context& ctx) {
  std::lock_guard table(table_mu_);
  auto rows = TRY(queries_.ListAppSettings(ctx));
  std::map<std::string, std::string> fresh;
  for (auto& row : rows) fresh[std::move(row.Key)] = std::move(row.Value);
  // The rows are gathered before this lock, so readers see the whole old copy or the whole new
  // one.
  std::unique_lock lock(mu_);
  cache_ = std::move(fresh);
  loaded_ = true;
  return Ok();
}

std::optional<std::string> Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  if (!loaded_) return std::nullopt;
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

Result<void> Store::Set(const Context& ctx, const std::string& key, const std::string& value) {
  std::lock_guard table(table_mu_);
  TRY(queries_.UpsertAppSetting(ctx, {key, value, clock_->UnixSeconds()}));
  std::unique_lock lock(mu_);
  cache_[key] = value;
  // Makes the copy readable even without a Load; keys not yet loaded still read as unset.
  loaded_ = true;
  return Ok();
}

Result<void> Store::Delete(const Context& ctx, const std::string& key) {
  std::lock_guard table(table_mu_);
  auto res = queries_.ClearAppSetting(ctx, key);
  // A missing row goes on to the erase, while other failures leave the key in the copy.
  if (!res && !res.error().Is(ErrorKind::kNoRows)) return res;
  std::unique_lock lock(mu_);
  cache_.erase(key);
  loaded_ = true;
  return Ok();
}

}  // namespace zentora::appconfig
