/*
 * Keeps the login token in two places, sealed in the settings store and in the clear in memory,
 * and keeps them in step. Two locks do this: write_mu_ spans a whole change of setting plus cache,
 * while mu_ covers only the in-memory fields, so a cached Load never waits for a settings write.
 * Where both are needed, write_mu_ is taken first. Listeners are called after both are released.
 */
#include "services/auth/token_store.h"

namespace zentora::auth {
namespace {

Error NoStore() { return Error::Text("config store is not initialized"); }

}  // namespace

std::shared_ptr<ConfigTokenStore> NewTokenStore(std::shared_ptr<appconfig::Store> config,
                                                std::shared_ptr<secret::Manager> cipher) {
  return std::make_shared<ConfigTokenStore>(std::move(config), std::move(cipher));
}

Result<std::string> ConfigTokenStore::Encrypt(std::string_view value) { return cipher_->EncryptString(value); }

Result<std::string> ConfigTokenStore::Decrypt(std::string_view value) { return cipher_->DecryptString(value); }

Result<std::string> ConfigTokenStore::CurrentTokenLocked() {
  {
    std::shared_lock lock(mu_);
    if (cached_) return token_;
  }
  auto stored = config_->Get(std::string(kTokenKey)).value_or("");
  // A value without the prefix is taken as an unencrypted token and returned as it stands.
  if (!stored.starts_with(secret::kPrefix)) return stored;
  return Decrypt(stored);
}

Result<void> ConfigTokenStore::Save(const Context& ctx, std::string_view token) {
  if (config_ == nullptr) return Fail(NoStore());
  // Sealing comes before the lock and before any write, so a failure here leaves the setting, the
  // user ID and the cache untouched.
  auto sealed = TRY(Encrypt(token));

  std::unique_lock write(write_mu_);
  auto previous = CurrentTokenLocked();
  // A previous token that cannot be decrypted counts as a different one; saving the same token
  // again keeps the user ID.
  if (!previous || *previous != token) {
    if (config_->Get(std::string(kUserIDKey))) TRY(config_->Delete(ctx, std::string(kUserIDKey)));
  }
  TRY(config_->Set(ctx, std::string(kTokenKey), sealed));

  bool changed = false;
  std::vector<std::function<void()>> listeners;
  {
    std::unique_lock lock(mu_);
    changed = !cached_ || token_ != token;
    token_ = std::string(token);
    cached_ = true;
    // Listeners are copied under mu_ so that they can run without it.
    listeners = listeners_;
  }
  // write_mu_ is not recursive: a listener calling Save or Clear would deadlock if it were still
  // held.
  write.unlock();
  if (changed) RunListeners(listeners);
  return Ok();
}

Result<std::string> ConfigTokenStore::Load(const Context&) {
  {
    std::shared_lock lock(mu_);
    if (cached_) return token_;
  }
  if (config_ == nullptr) return Fail(NoStore());
  // The write lock keeps a Save or Clear from landing between the read of
  // the setting and the fill of the cache.
  std::lock_guard write(write_mu_);
  {
    std::shared_lock lock(mu_);
    if (cached_) return token_;
  }
  auto stored = config_->Get(std::string(kTokenKey)).value_or("");
  std::string plain = stored;
  // A failed decryption returns before the cache is filled, so the next Load tries again.
  if (stored.starts_with(secret::kPrefix)) plain = TRY(Decrypt(stored));
  std::unique_lock lock(mu_);
  if (!cached_) {
    token_ = std::move(plain);
    cached_ = true;
  }
  return token_;
}

Result<void> ConfigTokenStore::Clear(const Context& ctx) {
  if (config_ == nullptr) return Fail(NoStore());
  std::unique_lock write(write_mu_);
  TRY(config_->Delete(ctx, std::string(kTokenKey)));
  std::vector<std::function<void()>> listeners;
  {
    std::unique_lock lock(mu_);
    token_.clear();
    // The empty token counts as cached, so later Loads answer from memory.
    cached_ = true;
    listeners = listeners_;
  }
  write.unlock();
  RunListeners(listeners);
  return Ok();
}

void ConfigTokenStore::RegisterTokenChangeListener(std::function<void()> listener) {
  if (!listener) return;
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

void ConfigTokenStore::RunListeners(const std::vector<std::function<void()>>& listeners) {
  for (const auto& fn : listeners) fn();
}

}  // namespace zentora::auth
