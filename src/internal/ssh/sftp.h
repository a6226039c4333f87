// The SFTP session wrapper over one Session: every call holds the
// session's lock, so one connection can serve many threads.
//
// What it offers the instance files, imports and terminals:
// - Stat / Lstat / RealPath / ReadDir (no ".", "..", "", or names holding
//   "/" or NUL: such names are dropped and logged, so no caller joins them
//   into a path);
// - Mkdir, MkdirAll (every missing folder on the way), Remove, RemoveDir,
//   Rename;
// - File: Read asks for up to 255 KiB per request (the most OpenSSH's
//   server answers at once); Write sends pieces below libssh's 256 KiB
//   packet limit.
// Failure texts: "file does not exist" and "permission denied" for those
// two server answers, of the not-found and permission kinds, else the
// server's or libssh's text (of the already-exists kind for that answer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/ssh/session.h"

struct sftp_session_struct;
struct sftp_file_struct;

namespace zentora::ssh {

struct FileInfo {
  std::string name;  // the entry's name in ReadDir; empty from Stat
  int64_t size = 0;
  bool is_dir = false;
  bool is_link = false;
  bool has_mtime = false;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint32_t permissions = 0;
};

// Whether an SFTP failure says the path does not exist.
bool IsNotExist(const Error& e);

// Whether a listed name may be joined onto its folder's path: not empty,
// not "." or "..", and holding neither "/" nor NUL.
bool IsSafeEntryName(std::string_view name);

class File;

class Sftp : public std::enable_shared_from_this<Sftp> {
 public:
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // Starts the SFTP subsystem on the session.
  static Result<std::shared_ptr<Sftp>> Open(std::shared_ptr<Session> session);

  Result<std::string> RealPath(const std::string& path);
  Result<FileInfo> Stat(const std::string& path);
  Result<FileInfo> Lstat(const std::string& path);
  // The folder's entries in the server's order.
  Result<std::vector<FileInfo>> ReadDir(const std::string& path);
  Result<void> Mkdir(const std::string& path, uint32_t mode = 0755);
  // Creates `path` and every missing folder above it.
  Result<void> MkdirAll(const std::string& path, uint32_t mode = 0755);
  Result<void> Remove(const std::string& path);
  Result<void> RemoveDir(const std::string& path);
  Result<void> Rename(const std::string& from, const std::string& to);
  // Opens a file: flags as open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...).
  Result<std::shared_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode = 0644);

  // Ends the SFTP session (open files first); idempotent.
  void Close();

  Session& session() { return *session_; }
  std::shared_ptr<Session> shared_session() const { return session_; }

 private:
  friend class File;
  explicit Sftp(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  Error lastError(std::string_view op, const std::string& path);
  Result<FileInfo> statWith(const std::string& path, bool follow);

  std::shared_ptr<Session> session_;
  sftp_session_struct* sftp_ = nullptr;
};

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data` in pieces below 256 KiB.
  Result<void> Write(std::string_view data);
  // Closes the remote handle; idempotent.
  Result<void> Close();

  // Largest piece one write sends.
  static constexpr size_t kWriteChunk = 128 * 1024;
  // Largest piece one read asks for: OpenSSH's server answers up to 255 KiB
  // per request. (Several requests in flight per file, libssh 0.10's
  // asynchronous reads, stalled for good when files of one session were
  // read from several threads, so each read is one request.)
  static constexpr uint32_t kReadChunk = 255 * 1024;

 private:
  friend class Sftp;
  File(std::shared_ptr<Sftp> sftp, sftp_file_struct* f, std::string path)
      : sftp_(std::move(sftp)), file_(f), path_(std::move(path)) {}

  std::shared_ptr<Sftp> sftp_;
  sftp_file_struct* file_;
  std::string path_;
};

}  // namespace zentora::ssh
