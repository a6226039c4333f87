// The authentication builder: which methods a connection offers the
// server, in order, with their secrets. Secrets stay in memory and are
// never logged.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssh_key_struct;

namespace zentora::ssh {

enum class KeyFailure {
  kNeedsPassphrase,  // the key is encrypted and no passphrase was given
  kInvalid,          // not a key, or the passphrase is wrong
};

class PrivateKey;
std::expected<PrivateKey, KeyFailure> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// A parsed private key (OpenSSH, PEM or PKCS#8 text, any key type libssh
// reads). Cheap to copy; the key is freed with its last copy.
class PrivateKey {
 public:
  ssh_key_struct* raw() const { return key_.get(); }

 private:
  friend std::expected<PrivateKey, KeyFailure> ParsePrivateKey(std::string_view, std::string_view);
  std::shared_ptr<ssh_key_struct> key_;
};

// Parses key text; an empty passphrase means none.
std::expected<PrivateKey, KeyFailure> ParsePrivateKey(std::string_view text, std::string_view passphrase);

enum class AuthKind { kPublicKey, kPassword, kKeyboardInteractive };

struct AuthMethod {
  AuthKind kind;
  PrivateKey key;        // kPublicKey
  std::string password;  // kPassword; kKeyboardInteractive answers hidden prompts with it
};

// Methods in the order they are offered; a method the server does not
// list is skipped, and a partial success (a server that wants a key and
// then a password) goes on to the next.
class AuthMethods {
 public:
  AuthMethods& PublicKey(PrivateKey key) {
    methods_.push_back({AuthKind::kPublicKey, std::move(key), {}});
    return *this;
  }
  AuthMethods& Password(std::string password) {
    methods_.push_back({AuthKind::kPassword, {}, std::move(password)});
    return *this;
  }
  // Answers each hidden prompt with `password` and each echoed one with an
  // empty answer.
  AuthMethods& KeyboardInteractive(std::string password) {
    methods_.push_back({AuthKind::kKeyboardInteractive, {}, std::move(password)});
    return *this;
  }
  const std::vector<AuthMethod>& methods() const { return methods_; }

 private:
  std::vector<AuthMethod> methods_;
};

// The name of a method as the protocol spells it ("publickey", ...).
std::string_view AuthKindName(AuthKind kind);

}  // namespace zentora::ssh
