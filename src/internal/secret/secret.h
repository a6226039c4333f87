// The secret manager: credentials kept in the database are stored as
// "enc:v1:" + base64(nonce || AES-256-GCM ciphertext || tag) under one
// 32-byte key that lives in a key file apart from the database.
//
// Every value written is sealed, so a stored value with the prefix is always
// a ciphertext this manager wrote; a stored value without it is a plain text
// an earlier version wrote, and reads back unchanged.
//
// main owns the one manager of the process and hands it to every component
// that seals values (the token store, the settings, the transfer engine, the
// tool server).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::secret {

inline constexpr std::string_view kPrefix = "enc:v1:";

// Whether the value, trimmed, begins with "enc:v1:".
bool IsEncrypted(std::string_view value);

class Manager {
 public:
  // A manager over the key file at `key_path`; an empty path follows
  // ZENTORA_SECRET_KEY_FILE, then "import-source.key" in the configuration
  // folder.
  explicit Manager(std::filesystem::path key_path = {}) : key_path_(std::move(key_path)) {}

  // The encrypted form of any non-empty value, including one that already
  // looks encrypted; an empty value comes back empty without touching the
  // key.
  Result<std::string> EncryptString(std::string_view value);
  // The plain text of an encrypted value; other values come back unchanged.
  Result<std::string> DecryptString(std::string_view value);

 private:
  // The key, read once (or created atomically when the file is missing).
  Result<std::string> LoadKey();
  Result<std::filesystem::path> ResolveKeyPath() const;

  std::filesystem::path key_path_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

// The manager a component was handed, or one of its own over the default
// key file when it was handed none. Managers over one key file agree: the
// key is created under a file lock and read back by every other.
std::shared_ptr<Manager> OrDefault(std::shared_ptr<Manager> given);

}  // namespace zentora::secret
