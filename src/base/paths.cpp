/*
 * Finds the user's configuration folder from the environment and does the file work that goes with
 * it: private folders, whole-file reads and atomic writes. The lookups build on each other:
 * AppConfigDir calls ConfigBaseDir, which tries UserConfigDir and then HomeDir. They create
 * nothing, so MakePrivateDirs has to run before WriteFileAtomic can put a file in a folder that
 * does not exist yet. Failed system calls go through SystemError, which gives callers an error
 * kind to test besides the text.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/unique_fd.h"

namespace zentora::paths {

namespace fs = std::filesystem;

Error SystemError(std::string_view op, const fs::path& path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path.string();
  msg += ": ";
  msg += std::strerror(errnum);
  auto e = Error::Text(std::move(msg));
  switch (errnum) {
    case ENOENT:
      return e.WithKind(ErrorKind::kNotFound);
    case EACCES:
    case EPERM:
      return e.WithKind(ErrorKind::kPermissionDenied);
    case EEXIST:
      return e.WithKind(ErrorKind::kAlreadyExists);
    default:
      return e;
  }
}

Result<fs::path> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return Fail(Error::Text("$HOME is not defined"));
}

Result<fs::path> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    fs::path p(xdg);
    if (!p.is_absolute()) return Fail(Error::Text("path in $XDG_CONFIG_HOME is relative"));
    return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Error::Text("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return fs::path(home) / ".config";
}

Result<fs::path> ConfigBaseDir() {
  auto config = UserConfigDir();
  if (config && !config->empty()) return *config;
  // A relative $XDG_CONFIG_HOME fails the lookup above but not this one: the home folder is still
  // tried, and the first error is returned only if that fails too.
  if (auto home = HomeDir(); home && !home->empty()) return *home / ".config";
  return Fail(config ? Error::Text("empty config dir") : config.error());
}

Result<fs::path> AppConfigDir() {
  auto base = TRY(ConfigBaseDir());
  return base / "zentora";
}

Result<void> MakePrivateDirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0) {
      // A folder that already exists is accepted and keeps its mode. Anything else under that name
      // is reported as ENOTDIR, because EEXIST would give the error the already-exists kind.
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Fail(SystemError("mkdir", current, ENOTDIR));
      }
      return Fail(SystemError("mkdir", current, errno));
    }
  }
  return Ok();
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, int mode) {
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(rd()) + std::to_string(::getpid());
  // O_EXCL makes the open fail rather than reuse a file that already has this name.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SystemError("open", tmp, errno));
  // Whatever fails below, the descriptor is closed and the temporary file
  // removed; only a complete, flushed file is renamed into place.
  auto fail = [&](std::string_view op, int err) {
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(SystemError(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take only part of the data, so the next round continues from the new offset.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Close gives the descriptor up even when it fails, so the second Close inside fail does
  // nothing.
  if (!fd.Close()) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SystemError("rename", path, err));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> JoinInside(const fs::path& base, std::string_view name) {
  fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return Fail(Error::Text("path escapes its folder: " + std::string(name)));
  }
  int depth = 0;
  // Tracks how deep the name is below base after each part: "a/../b" goes 1, 0, 1 and passes,
  // "a/../../b" goes 1, 0, -1 and is refused. The test belongs inside the loop, since "../a" ends
  // at 0 yet leaves base on the way.
  for (const auto& part : rel) {
    if (part == "..") {
      if (--depth < 0) return Fail(Error::Text("path escapes its folder: " + std::string(name)));
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return base / rel;
}

}  // namespace zentora::paths
