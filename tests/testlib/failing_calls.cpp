/*
 * Two process-wide atomics decide whether the fsync and fchmod defined here fail with a chosen
 * errno or go on to the kernel; the Fail functions set them from any thread. Two further helpers
 * read the process's descriptors and a folder's entries.
 */
#include "testlib/failing_calls.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace {
std::atomic<int> fsync_errno{0};
std::atomic<int> fchmod_errno{0};
}  // namespace

extern "C" int fsync(int fd) {
  if (int err = fsync_errno.load()) {
    errno = err;
    return -1;
  }
  // The raw system call is needed because calling fsync by name would enter this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fchmod(int fd, mode_t mode) {
  if (int err = fchmod_errno.load()) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace zentora::testing {

void FailFsync(int err) { fsync_errno = err; }
void FailFchmod(int err) { fchmod_errno = err; }

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zentora::testing
