// The records the cloud file service hands to the front end, the transfer
// engine and the tool server, and the progress callback of a transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "services/auth/profile.h"

namespace zentora::fs {

// Seconds and nanoseconds, as the file server writes its times.
using Timestamp = auth::Timestamp;

// One entry of a cloud folder listing, passed on as the file server sends it.
struct FileItem {
  std::string name;
  int64_t size = 0;
  Timestamp createTime;
  Timestamp modTime;
  int64_t ownerId = 0;
  bool isDir = false;
  ZJSON_FIELDS(FileItem, name, size, createTime, modTime, ownerId, isDir)
};

// A listed folder: the path as the user sees it and its entries.
struct FileList {
  std::string path;
  std::vector<FileItem> infos;
  ZJSON_FIELDS(FileList, path, infos)
};

// How a running transfer tells its caller how far it got. Called on the
// transfer's own thread, inside the call; within one attempt the byte count
// never falls (except the single Report(0, 0) of a download that starts its
// partial file again), and a successful transfer ends with speed 0. The
// reporter may cancel the caller's context; the transfer then stops at its
// next step and returns the cancellation.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void Report(int64_t transferred_bytes, int64_t bytes_per_second) = 0;
};

}  // namespace zentora::fs
