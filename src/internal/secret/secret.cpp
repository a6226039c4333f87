/*
 * Seals and unseals short texts with AES-256-GCM under one key kept in a file. EncryptString and
 * DecryptString both get the key from LoadKey, which works out the path, creates the file if it is
 * missing, parses it and caches the result in the manager under a mutex. Creation runs under a
 * file lock and links a finished file into place, so managers in several processes end up with the
 * same key. Nothing touches the key file until the first value has to be sealed or opened.
 */
#include "internal/secret/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"

namespace zentora::secret {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Accepts two forms of key: base64 text that decodes to 32 bytes, with white space around it
// ignored, or exactly 32 raw bytes. They cannot be confused, as base64 of 32 bytes takes at least
// 43 characters. The raw form is compared untrimmed, since a raw key may itself begin or end with
// a byte that counts as white space.
Result<std::string> ParseKey(std::string_view content) {
  auto trimmed = strings::TrimSpace(content);
  if (trimmed.empty()) return Fail(Error::Text("主密钥为空"));
  if (auto decoded = encoding::Base64Decode(trimmed); decoded && decoded->size() == kKeySize) return *decoded;
  if (content.size() == kKeySize) return std::string(content);
  return Fail(Error::Text("主密钥格式无效"));
}

// Holds an exclusive advisory lock on a file beside the key for as long as
// it lives, so two processes never create two keys.
class FileLock {
 public:
  static Result<FileLock> Acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(paths::SystemError("open", path, errno));
    // flock blocks until the other holder is done; a signal can interrupt the wait, which is then
    // simply resumed.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("lock", path, err));
    }
    return FileLock(fd);
  }
  // The moved-from lock is left with -1, so its destructor does not close the descriptor and
  // release the lock early.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes a fresh key to a private temporary file, flushes it and links it
// into place; an existing key file (another process won) is never replaced.
Result<void> CreateKeyFile(const fs::path& path, std::string_view key) {
  auto tmp = path;
  // The temporary file sits in the key's own folder because link cannot cross file systems. A
  // leftover under the same process ID is removed first, or O_EXCL would refuse to create the
  // file.
  tmp += ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(paths::SystemError("open", tmp, errno));
  std::string text = encoding::Base64Encode(key) + "\n";
  // A short write counts as a failure, so a truncated key is never linked into place. A 32-byte
  // key makes 44 base64 characters and a newline, 45 bytes in all.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(paths::SystemError("write", tmp, err));
  }
  // Unlike rename, link fails with EEXIST when the target exists. That case is treated as success
  // below: the caller reads the file back and so gets the key that is really there.
  int rc = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Fail(paths::SystemError("link", path, err));
  ::chmod(path.c_str(), 0600);  // best effort, as the file may be the winner's
  // Flushing the folder makes the new name itself last through a crash; without it a value could
  // be sealed under a key whose file is gone after a restart.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

// Only ENOENT counts as missing. With another error, such as a denied permission, LoadKey goes on
// to read the file and reports that failure instead of making a new key.
bool IsNotExist(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool IsEncrypted(std::string_view value) { return strings::TrimSpace(value).starts_with(kPrefix); }

// A path or variable of nothing but white space counts as unset, and the next source is tried.
Result<fs::path> Manager::ResolveKeyPath() const {
  if (!strings::TrimSpace(key_path_.string()).empty()) return key_path_;
  if (const char* env = std::getenv("ZENTORA_SECRET_KEY_FILE")) {
    auto trimmed = strings::TrimSpace(env);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  auto base = paths::ConfigBaseDir();
  if (!base) return Fail(base.error().Wrap("resolve config dir"));
  return *base / "zentora" / "import-source.key";
}

Result<std::string> Manager::LoadKey() {
  // Held through file creation and reading, so threads sharing this manager load the key once. A
  // failure is not cached, and the next call tries again.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto path = TRY(ResolveKeyPath());
  if (IsNotExist(path)) {
    if (path.has_parent_path()) TRY(paths::MakePrivateDirs(path.parent_path()));
    // The lock is a separate file because the key file does not exist yet. It is left in place
    // afterwards: if it were deleted, two processes could hold locks on two different files of the
    // same name.
    auto lock_path = path;
    lock_path += ".lock";
    auto file_lock = TRY(FileLock::Acquire(lock_path));
    if (IsNotExist(path)) {  // another process may have won meanwhile
      auto key = TRY(encoding::RandomBytes(kKeySize));
      TRY(CreateKeyFile(path, key));
    }
  }
  auto content = paths::ReadFile(path);  // ours, or the key of the process that won
  if (!content) return Fail(content.error());
  auto key = TRY(ParseKey(*content));
  key_ = key;
  return key;
}

Result<std::string> Manager::EncryptString(std::string_view value) {
  // Every non-empty value is sealed, even one that already begins with the
  // prefix: what this manager stores is then always a ciphertext, and a
  // plain text that merely looks like one reads back as itself.
  if (value.empty()) return std::string();
  auto key = TRY(LoadKey());
  // A fresh nonce for each call, as GCM loses its protection when a nonce repeats under one key.
  // Equal plain texts therefore give different results.
  auto nonce = TRY(encoding::RandomBytes(kNonceSize));

  // GCM output is as long as its input, and the tag goes behind it. For "hello" this is 5 + 16 =
  // 21 bytes; with the nonce 33, in base64 44 characters, and with the prefix 51.
  std::string sealed(value.size() + kTagSize, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. The chain stops at the first failure, including a context that could not be
  // allocated.
  bool ok =
      c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                        reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(sealed.data()) + total, &len) == 1;
  total += len;
  // The tag exists only once EncryptFinal has run.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 reinterpret_cast<unsigned char*>(sealed.data()) + total) == 1;
  EVP_CIPHER_CTX_free(c);
  // Wipes this call's copy; the manager's cached key_ stays for later calls.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail(Error::Text("cipher: encryption failed"));
  return std::string(kPrefix) + encoding::Base64Encode(nonce + sealed);
}

Result<std::string> Manager::DecryptString(std::string_view value) {
  auto trimmed = strings::TrimSpace(value);
  // Returned before LoadKey, so reading a plain text neither needs nor creates a key. It comes
  // back untrimmed.
  if (trimmed.empty() || !trimmed.starts_with(kPrefix)) return std::string(value);
  auto key = TRY(LoadKey());
  auto raw = encoding::Base64Decode(trimmed.substr(kPrefix.size()));
  if (!raw || raw->size() <= kNonceSize) return Fail(Error::Text("密文格式无效"));
  std::string_view nonce(raw->data(), kNonceSize);
  std::string_view body(raw->data() + kNonceSize, raw->size() - kNonceSize);
  // The shortest input that passes is 12 + 16 = 28 bytes, which holds an empty ciphertext.
  if (body.size() < kTagSize) return Fail(Error::Text("密文解密失败"));
  std::string_view ciphertext = body.substr(0, body.size() - kTagSize);
  // Copied because the control call below takes a pointer to mutable data.
  std::string tag(body.substr(body.size() - kTagSize));

  std::string plain(ciphertext.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(ciphertext.data()),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int final_len = 0;
  // DecryptFinal compares the tag. Until it succeeds, the bytes in plain are unverified, so they
  // are returned only when ok holds; a wrong key or a changed byte ends in the error below.
  ok = ok && EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Fail(Error::Text("密文解密失败"));
  return plain;
}

std::shared_ptr<Manager> OrDefault(std::shared_ptr<Manager> given) {
  return given ? std::move(given) : std::make_shared<Manager>();
}

}  // namespace zentora::secret
