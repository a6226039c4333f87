// Where the client keeps its files.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zentora::paths {

// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute,
// else ~/.config. Fails when neither can be known.
Result<std::filesystem::path> UserConfigDir();
// The user's home folder ($HOME, else the password database).
Result<std::filesystem::path> HomeDir();

// The user's configuration folder, else ".config" in the home folder; the
// failure names the configuration folder's lookup.
Result<std::filesystem::path> ConfigBaseDir();

// "zentora" inside ConfigBaseDir(), not created.
Result<std::filesystem::path> AppConfigDir();

// Creates `dir` and its missing parents with mode 0700.
Result<void> MakePrivateDirs(const std::filesystem::path& dir);

// Writes `data` to `path` through a temporary file in the same folder
// (created with `mode`), flushed to disk and renamed into place, so a crash
// leaves either the old or the new file.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode = 0600);

// The whole content of a file; the failure carries the system's text.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Joins a relative, outside-supplied name under `base`, refusing absolute
// names and any ".." that would climb out of `base`.
Result<std::filesystem::path> JoinInside(const std::filesystem::path& base, std::string_view name);

// "open <path>: <strerror(errnum)>", the form of the system's file failures;
// ENOENT, EACCES or EPERM, and EEXIST give it the not-found, permission and
// already-exists kinds.
Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum);

}  // namespace zentora::paths
