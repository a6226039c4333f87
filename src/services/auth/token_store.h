// The login-token store: the one place the process keeps the login token,
// encrypted at rest under the setting "auth.token" and cached in memory in
// the clear after the first Load, Save or Clear.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/appconfig/store.h"
#include "internal/secret/secret.h"

namespace zentora::auth {

inline constexpr std::string_view kTokenKey = "auth.token";
inline constexpr std::string_view kUserIDKey = "auth.user_id";

// What every service that calls the main API for the signed-in user reads.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Deletes the stored token; the cache then holds the empty token.
  virtual Result<void> Clear(const Context& ctx) = 0;
  // The current token, empty when no one is logged in.
  virtual Result<std::string> Load(const Context& ctx) = 0;
  // Stores the token encrypted and caches it.
  virtual Result<void> Save(const Context& ctx, std::string_view token) = 0;
};

// Offered by stores that tell of token changes. A service asks its store
// for it with dynamic_cast and registers itself when it is there.
class TokenChangeNotifier {
 public:
  virtual ~TokenChangeNotifier() = default;
  // Appends a listener; an empty function is ignored.
  virtual void RegisterTokenChangeListener(std::function<void()> listener) = 0;
};

// Offered by the process's own store: the settings store behind it, through
// which the account service keeps the current user's ID.
class AppConfigStoreProvider {
 public:
  virtual ~AppConfigStoreProvider() = default;
  virtual appconfig::Store* AppConfigStore() = 0;
};

// The store over the settings store. Thread-safe.
//
// Listeners run in registration order on the thread that called Save or
// Clear, outside every lock of the store and before that call returns, after
// a Save that changes the cached token (or finds none cached yet) and after
// every Clear; a listener may call Load.
//
// A Save that replaces one login token by another also deletes "auth.user_id"
// before the new token is written, so that a new login never inherits the
// previous user's ID (and with it that user's transfer tasks).
class ConfigTokenStore final : public TokenStore, public TokenChangeNotifier, public AppConfigStoreProvider {
 public:
  // `config` may be null (every operation then fails); `cipher` null means
  // a secret manager of the store's own over the default key file.
  explicit ConfigTokenStore(std::shared_ptr<appconfig::Store> config, std::shared_ptr<secret::Manager> cipher = nullptr)
      : config_(std::move(config)), cipher_(secret::OrDefault(std::move(cipher))) {}

  Result<void> Clear(const Context& ctx) override;
  Result<std::string> Load(const Context& ctx) override;
  Result<void> Save(const Context& ctx, std::string_view token) override;
  void RegisterTokenChangeListener(std::function<void()> listener) override;
  appconfig::Store* AppConfigStore() override { return config_.get(); }

 private:
  Result<std::string> Encrypt(std::string_view value);
  Result<std::string> Decrypt(std::string_view value);
  // The stored token as Load would give it; needs writeMu_.
  Result<std::string> CurrentTokenLocked();
  void RunListeners(const std::vector<std::function<void()>>& listeners);

  const std::shared_ptr<appconfig::Store> config_;
  const std::shared_ptr<secret::Manager> cipher_;
  mutable std::shared_mutex mu_;  // guards the next three
  std::string token_;
  bool cached_ = false;
  std::vector<std::function<void()>> listeners_;
  std::mutex write_mu_;  // serialises Save and Clear from the write to the cache update
};

// The process's token store over the settings store, sealing with `cipher`
// (null: a manager of its own).
std::shared_ptr<ConfigTokenStore> NewTokenStore(std::shared_ptr<appconfig::Store> config,
                                                std::shared_ptr<secret::Manager> cipher = nullptr);

}  // namespace zentora::auth
