// The client's own known-hosts file: OpenSSH's known_hosts line format
// (plain and hashed host names, "[host]:port" for ports other than 22,
// comma-separated patterns with "*", "?" and "!"), read on every check and
// appended to when a new host is trusted.
//
// Every user of one file (instance files, SSH imports, terminals) shares
// one KnownHosts object and with it one lock: main makes the one for
// terminal_known_hosts and hands it to each. Reads and appends happen under
// that lock, and an append re-reads the file first, so two first connections
// to one host at once record one key, and the second is told whether its key
// matches it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::ssh {

// A host key as known_hosts writes it: the algorithm name and the base64
// public-key blob.
struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public-key blob
  bool operator==(const HostKey&) const = default;
};

// "SHA256:" and the unpadded base64 of the SHA-256 digest of the key's
// blob, as OpenSSH prints fingerprints; empty when the blob is not base64.
std::string Fingerprint(const HostKey& key);

enum class HostKeyMatch {
  kKnown,    // the key recorded for the address is this one
  kChanged,  // a different key is recorded for the address
  kUnknown,  // nothing is recorded for the address
};

class KnownHosts {
 public:
  const std::filesystem::path& file() const { return file_; }

  // How `key` stands against what the file records for host:port. A
  // missing file records nothing; an unreadable one is a failure.
  Result<HostKeyMatch> Check(std::string_view host, int port, const HostKey& key);

  // Records `key` for host:port unless the file (read again under the lock)
  // already records a key for it, and answers how the key stood at that
  // moment: kUnknown when this call appended the line. The file is created
  // 0600 and its folder 0700 when missing.
  Result<HostKeyMatch> Record(std::string_view host, int port, const HostKey& key);

  // The name known_hosts uses for an address: "host" for port 22, else
  // "[host]:port".
  static std::string HostName(std::string_view host, int port);

  // The checks of `file`, named by its absolute, normalised path.
  explicit KnownHosts(const std::filesystem::path& file);

  // The object for DefaultKnownHostsFile(), or why there is none.
  static Result<std::shared_ptr<KnownHosts>> OpenDefault();

 private:
  Result<HostKeyMatch> checkLocked(const std::string& name, const HostKey& key);

  const std::filesystem::path file_;
  std::mutex mu_;
};

// The file `terminal_known_hosts` in the client's configuration folder
// (never a path relative to the working folder).
Result<std::filesystem::path> DefaultKnownHostsFile();

}  // namespace zentora::ssh
