// Fault injection for two file system calls. A test binary that compiles
// failing_calls.cpp replaces fsync and fchmod for the whole process: while a
// failure is armed the call fails with that errno, otherwise it does what
// the system call does. Keep such binaries apart from ordinary suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zentora::testing {

// Arms (err != 0) or disarms (0) a failure of every later call.
void FailFsync(int err);
void FailFchmod(int err);

// The number of file descriptors this process has open now.
int OpenDescriptors();

// Names of the entries of a folder, sorted.
std::vector<std::string> Entries(const std::filesystem::path& dir);

}  // namespace zentora::testing
