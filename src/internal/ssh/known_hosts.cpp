/*
 * Checks server keys against a known_hosts file and appends new ones. Check and Record both go
 * through checkLocked, which reads the whole file anew and matches the address name built by
 * HostName against the patterns of its lines. The verdict weighs the matching lines together, so
 * their order does not matter: a revocation of the presented key beats a known entry, and a known
 * entry beats a different key. The lock covers the read and, in Record, the append as well, but
 * only among users of the same KnownHosts object.
 */
#include "internal/ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zentora::ssh {
namespace {

// "|1|salt|hash": HMAC-SHA1 of the host name under the salt.
bool HashedMatch(std::string_view pattern, const std::string& name) {
  // The caller has tested for the "|1|" prefix skipped here; base64 holds no "|", so a well-formed
  // entry leaves exactly two parts.
  auto parts = strings::Split(pattern.substr(3), "|");
  if (parts.size() != 2) return false;
  auto salt = encoding::Base64Decode(parts[0]);
  auto want = encoding::Base64Decode(parts[1]);
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len)) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(mac), len) == *want;
}

// OpenSSH's host pattern: "*" any run, "?" any one character, the rest
// literal (so "[host]:port" matches itself).
bool Glob(std::string_view p, std::string_view s) {
  // star and mark remember the last "*" and where its run ends; on a mismatch the run grows by one
  // character and matching resumes after the star. With "*.lan" and "a.b.lan" the run grows from
  // nothing to "a.b" before the rest fits.
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Whether a comma-separated pattern list names `name`: some pattern
// matches and no negated one does.
bool HostsMatch(std::string_view patterns, const std::string& name) {
  if (patterns.starts_with("|1|")) return HashedMatch(patterns, name);
  bool matched = false;
  for (const auto& raw : strings::Split(patterns, ",")) {
    std::string_view p = raw;
    bool negated = p.starts_with('!');
    if (negated) p.remove_prefix(1);
    std::string pattern = strings::ToLower(p);
    if (Glob(pattern, strings::ToLower(name))) {
      // A negated match settles the line wherever it stands: "*.lan,!db.lan" does not match
      // db.lan. A list of negated patterns alone matches nothing.
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

}  // namespace

namespace {
std::filesystem::path Normalised(const std::filesystem::path& file) {
  // Made absolute once, at construction, so a later change of the working folder does not move the
  // file.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).lexically_normal();
}
}  // namespace

KnownHosts::KnownHosts(const std::filesystem::path& file) : file_(Normalised(file)) {}

Result<std::shared_ptr<KnownHosts>> KnownHosts::OpenDefault() {
  auto file = TRY(DefaultKnownHostsFile());
  return std::make_shared<KnownHosts>(file);
}

std::string KnownHosts::HostName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

Result<HostKeyMatch> KnownHosts::checkLocked(const std::string& name, const HostKey& key) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return HostKeyMatch::kUnknown;
  auto text = TRY(paths::ReadFile(file_));
  auto want = encoding::Base64Decode(key.base64);
  HostKeyMatch result = HostKeyMatch::kUnknown;
  bool revokedSeen = false;
  bool known = false;
  for (const auto& raw : strings::Split(text, "\n")) {
    std::string_view line = strings::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> fields;
    for (const auto& f : strings::Split(line, " ")) {
      for (const auto& g : strings::Split(f, "\t")) {
        if (!g.empty()) fields.push_back(g);
      }
    }
    bool revoked = false;
    if (!fields.empty() && fields[0].starts_with('@')) {
      // Certificate authorities sign host certificates, which this client
      // does not use; a revoked key is never accepted.
      if (fields[0] != "@revoked") continue;
      revoked = true;
      fields.erase(fields.begin());
    }
    // The marker is gone by now, so the fields are patterns, type and blob for either sort of
    // line; a trailing comment is ignored.
    if (fields.size() < 3 || !HostsMatch(fields[0], name)) continue;
    auto blob = encoding::Base64Decode(fields[2]);
    // Blobs are compared as decoded bytes; if either one does not decode, the keys do not count as
    // the same.
    bool same = fields[1] == key.type && blob && want && *blob == *want;
    if (revoked) {
      if (same) revokedSeen = true;
      continue;
    }
    // A host may have several lines, say one ssh-ed25519 and one ssh-rsa. The differing line sets
    // kChanged, but the matching one still wins below; with only an ssh-rsa line, an ssh-ed25519
    // key is kChanged.
    if (same)
      known = true;
    else
      result = HostKeyMatch::kChanged;
  }
  if (revokedSeen) return HostKeyMatch::kChanged;
  if (known) return HostKeyMatch::kKnown;
  return result;
}

Result<HostKeyMatch> KnownHosts::Check(std::string_view host, int port, const HostKey& key) {
  std::lock_guard lock(mu_);
  return checkLocked(HostName(host, port), key);
}

Result<HostKeyMatch> KnownHosts::Record(std::string_view host, int port, const HostKey& key) {
  std::lock_guard lock(mu_);
  std::string name = HostName(host, port);
  // This calls checkLocked rather than Check, since mu_ is already held and one thread must not
  // lock a std::mutex twice.
  auto now = TRY(checkLocked(name, key));
  if (now != HostKeyMatch::kUnknown) return now;
  TRY(paths::MakePrivateDirs(file_.parent_path()));
  // Read access is for the pread below; O_APPEND puts each write at the file's current end.
  int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(paths::SystemError("open", file_, errno));
  // A file left without its last newline must not swallow our line.
  struct stat st {};
  std::string line;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line = "\n";
  }
  line += name + " " + key.type + " " + key.base64 + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("write", file_, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(paths::SystemError("write", file_, errno));
  return HostKeyMatch::kUnknown;
}

Result<std::filesystem::path> DefaultKnownHostsFile() {
  auto dir = TRY(paths::AppConfigDir());
  return dir / "terminal_known_hosts";
}

std::string Fingerprint(const HostKey& key) {
  auto blob = encoding::Base64Decode(key.base64);
  if (!blob) return {};
  // The 32 digest bytes give 44 base64 characters ending in one "=", so 43 remain.
  auto b64 = encoding::Base64Encode(encoding::Sha256(*blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace zentora::ssh
