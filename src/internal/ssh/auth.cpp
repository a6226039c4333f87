/*
 * Reads private key text through libssh and names authentication kinds. ParsePrivateKey hands a
 * PassphraseAsk to RefusePassphrase through libssh's userdata pointer, and the flag set there
 * tells a locked key from an invalid one.
 */
#include "internal/ssh/auth.h"

#include <libssh/libssh.h>

#include <string>

namespace zentora::ssh {
namespace {

struct PassphraseAsk {
  bool asked = false;
};

// Called by libssh when an encrypted key is read without a passphrase.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  static_cast<PassphraseAsk*>(userdata)->asked = true;
  return -1;
}

}  // namespace

std::expected<PrivateKey, KeyFailure> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  // libssh takes C strings, and a string_view need not end in a null byte, hence the copies.
  std::string body(text);
  std::string pass(passphrase);
  PassphraseAsk ask;
  ssh_key key = nullptr;
  // The callback goes in only when no passphrase was given, so a wrong passphrase leaves asked
  // false and ends as kInvalid.
  int rc = ssh_pki_import_privkey_base64(body.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         pass.empty() ? RefusePassphrase : nullptr, &ask, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return std::unexpected(pass.empty() && ask.asked ? KeyFailure::kNeedsPassphrase : KeyFailure::kInvalid);
  }
  PrivateKey out;
  out.key_ = std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); });
  return out;
}

std::string_view AuthKindName(AuthKind kind) {
  switch (kind) {
    case AuthKind::kPublicKey:
      return "publickey";
    case AuthKind::kPassword:
      return "password";
    case AuthKind::kKeyboardInteractive:
      return "keyboard-interactive";
  }
  return "none";
}

}  // namespace zentora::ssh
