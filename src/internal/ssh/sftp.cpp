/*
 * Wraps libssh's blocking SFTP calls so that threads can share one connection. Operations lock the
 * session's mutex first and then mark the call with a CallGuard, so time spent waiting for the
 * lock does not count as a stall, and they turn failures into errors through lastError while the
 * lock is still held. Ownership runs upwards: a File keeps its Sftp alive and an Sftp its Session,
 * so dropping the last references closes them in the order libssh needs.
 */
#include "internal/ssh/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstring>

#include "internal/logger/logger.h"

namespace zentora::ssh {
namespace {

// Copies what is needed, so the caller can free the attributes right after.
FileInfo FromAttributes(sftp_attributes a) {
  FileInfo info;
  if (a->name) info.name = a->name;
  info.size = static_cast<int64_t>(a->size);
  info.is_dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  info.is_link = a->type == SSH_FILEXFER_TYPE_SYMLINK;
  info.permissions = a->permissions;
  if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    info.has_mtime = true;
    // Falls back to the 32-bit time when the 64-bit field is 0.
    info.mtime_sec = a->mtime64 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
    info.mtime_nsec = a->mtime_nseconds;
  }
  // When a mode is present, its file type bits override the type field: 0040755 masked with
  // 0170000 gives 0040000, a folder, while 0100644 gives 0100000, neither folder nor link.
  if (a->permissions) {
    info.is_dir = (a->permissions & 0170000) == 0040000;
    info.is_link = (a->permissions & 0170000) == 0120000;
  }
  return info;
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool IsNotExist(const Error& e) { return e.Is(ErrorKind::kNotFound); }

Result<std::shared_ptr<Sftp>> Sftp::Open(std::shared_ptr<Session> session) {
  // Declared before the lock so that it is destroyed after it: on failure its destructor runs
  // Close, which locks the same non-recursive mutex.
  std::shared_ptr<Sftp> out(new Sftp(session));
  std::lock_guard lock(session->mutex());
  Session::CallGuard call(*session);
  out->sftp_ = sftp_new(session->raw());
  if (!out->sftp_) return Fail(Error::Text("sftp: " + session->LastError()));
  if (sftp_init(out->sftp_) != SSH_OK) {
    // The text is taken before the free, and the pointer is cleared after it so that Close does
    // not free it again.
    auto e = Error::Text("sftp: " + session->LastError());
    sftp_free(out->sftp_);
    out->sftp_ = nullptr;
    return Fail(e);
  }
  return out;
}

Sftp::~Sftp() { Close(); }

void Sftp::Close() {
  std::lock_guard lock(session_->mutex());
  if (sftp_) {
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
}

// Call with the session's mutex held, directly after the failed call: it reads libssh's stored
// error state and takes no lock itself. A closed SFTP session is treated as a lost connection.
Error Sftp::lastError(std::string_view op, const std::string& path) {
  int code = sftp_ ? sftp_get_error(sftp_) : SSH_FX_CONNECTION_LOST;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return Error::NotFound("file does not exist");
    case SSH_FX_PERMISSION_DENIED:
      return Error::PermissionDenied("permission denied");
    default:
      break;
  }
  std::string text = session_->LastError();
  if (text.empty()) text = "failure";
  auto e = Error::Text("sftp: " + std::string(op) + " " + path + ": " + text);
  return code == SSH_FX_FILE_ALREADY_EXISTS ? e.WithKind(ErrorKind::kAlreadyExists) : e;
}

Result<std::string> Sftp::RealPath(const std::string& path) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  char* real = sftp_canonicalize_path(sftp_, path.c_str());
  if (!real) return Fail(lastError("realpath", path));
  std::string out = real;
  ssh_string_free_char(real);
  return out;
}

Result<FileInfo> Sftp::statWith(const std::string& path, bool follow) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  sftp_attributes a = follow ? sftp_stat(sftp_, path.c_str()) : sftp_lstat(sftp_, path.c_str());
  if (!a) return Fail(lastError(follow ? "stat" : "lstat", path));
  // Link handling is decided by the call above: stat follows a link and describes its target,
  // lstat describes the link.
  FileInfo info = FromAttributes(a);
  info.name.clear();
  sftp_attributes_free(a);
  return info;
}

Result<FileInfo> Sftp::Stat(const std::string& path) { return statWith(path, true); }
Result<FileInfo> Sftp::Lstat(const std::string& path) { return statWith(path, false); }

Result<std::vector<FileInfo>> Sftp::ReadDir(const std::string& path) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  sftp_dir dir = sftp_opendir(sftp_, path.c_str());
  if (!dir) return Fail(lastError("opendir", path));
  std::vector<FileInfo> out;
  while (sftp_attributes a = sftp_readdir(sftp_, dir)) {
    FileInfo info = FromAttributes(a);
    sftp_attributes_free(a);
    // These two are a normal part of a listing, so they are skipped without a log entry.
    if (info.name == "." || info.name == "..") continue;
    if (!IsSafeEntryName(info.name)) {
      logger::Warn("sftp_unsafe_name_dropped", {{"folder", path}, {"name", info.name}});
      continue;
    }
    out.push_back(std::move(info));
  }
  // The loop stops on a null entry both at the end and on a failure; only the end-of-folder flag
  // tells them apart, and it must be read before sftp_closedir frees the folder. A partial listing
  // is returned as an error, not as a short result.
  bool complete = sftp_dir_eof(dir);
  sftp_closedir(dir);
  if (!complete) return Fail(lastError("readdir", path));
  return out;
}

Result<void> Sftp::Mkdir(const std::string& path, uint32_t mode) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  if (sftp_mkdir(sftp_, path.c_str(), mode) != 0) return Fail(lastError("mkdir", path));
  return Ok();
}

// Holds no lock itself, since Stat and Mkdir each take it. For "/a/b/c" where only "/a" exists, it
// recurses to "/a/b" and then "/a", returns there, and makes b and c on the way back.
Result<void> Sftp::MkdirAll(const std::string& path, uint32_t mode) {
  if (auto st = Stat(path)) {
    if (st->is_dir) return Ok();
    return Fail(Error::Text("sftp: mkdir " + path + ": not a directory"));
  }
  auto slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which is not created; a relative name
  // without a slash has no parent to make.
  if (slash != std::string::npos && slash > 0) TRY(MkdirAll(path.substr(0, slash), mode));
  if (auto made = Mkdir(path, mode); !made) {
    // Someone else may have made it meanwhile.
    auto st = Stat(path);
    if (!st || !st->is_dir) return made;
  }
  return Ok();
}

Result<void> Sftp::Remove(const std::string& path) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  if (sftp_unlink(sftp_, path.c_str()) != 0) return Fail(lastError("remove", path));
  return Ok();
}

Result<void> Sftp::RemoveDir(const std::string& path) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  if (sftp_rmdir(sftp_, path.c_str()) != 0) return Fail(lastError("rmdir", path));
  return Ok();
}

Result<void> Sftp::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) return Fail(lastError("rename", from));
  return Ok();
}

// The new File takes a shared reference to this object, which works because Open hands it out in a
// shared_ptr.
Result<std::shared_ptr<File>> Sftp::OpenFile(const std::string& path, int flags, uint32_t mode) {
  std::lock_guard lock(session_->mutex());
  Session::CallGuard call(*session_);
  if (!sftp_) return Fail(Error::Text("sftp: session closed"));
  sftp_file f = sftp_open(sftp_, path.c_str(), flags, mode);
  if (!f) return Fail(lastError("open", path));
  return std::shared_ptr<File>(new File(shared_from_this(), f, path));
}

// A failed close is dropped here, so a writer who needs to know about it must call Close first.
File::~File() { (void)Close(); }

Result<size_t> File::Read(char* buf, size_t n) {
  // Answered early, so that for other sizes a result of 0 means the end of the file.
  if (n == 0) return size_t{0};
  Session& s = sftp_->session();
  std::lock_guard lock(s.mutex());
  if (!file_) return Fail(Error::Text("sftp: read " + path_ + ": file closed"));
  Session::CallGuard call(s);
  // May return less than asked: a request for 1 MiB yields at most 255 KiB, so callers loop until
  // 0.
  ssize_t got = sftp_read(file_, buf, std::min<size_t>(n, kReadChunk));
  if (got < 0) return Fail(sftp_->lastError("read", path_));
  return static_cast<size_t>(got);
}

Result<void> File::Write(std::string_view data) {
  Session& s = sftp_->session();
  std::lock_guard lock(s.mutex());
  if (!file_) return Fail(Error::Text("sftp: write " + path_ + ": file closed"));
  // The lock is held across all pieces, but each piece gets its own CallGuard, so the stall limit
  // applies per piece and not to the whole write. 300 KiB goes out as 128, 128 and 44 KiB if each
  // is accepted whole. On an error, earlier pieces may already be in the file.
  while (!data.empty()) {
    Session::CallGuard call(s);
    size_t piece = std::min(data.size(), kWriteChunk);
    ssize_t n = sftp_write(file_, data.data(), piece);
    if (n <= 0) return Fail(sftp_->lastError("write", path_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> File::Close() {
  if (!sftp_) return Ok();
  Session& s = sftp_->session();
  std::lock_guard lock(s.mutex());
  if (!file_) return Ok();
  Session::CallGuard call(s);
  int rc = sftp_close(file_);
  // Cleared whatever the result, because sftp_close frees the handle even when it fails.
  file_ = nullptr;
  // After an abort a failing close is expected and counts as success.
  if (rc != SSH_NO_ERROR && !s.Aborted()) return Fail(Error::Text("sftp: close " + path_ + ": " + s.LastError()));
  return Ok();
}

}  // namespace zentora::ssh
