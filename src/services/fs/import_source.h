// An opened import source: a stream of known size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "services/fs/import_options.h"

namespace zentora::fs {

// The bytes of an opened source. Read and Close are called from one thread
// at a time; Close is called once, by whoever opened the stream.
class importReader {
 public:
  virtual ~importReader() = default;
  // Up to `max` bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t max) = 0;
  virtual Result<void> Close() = 0;
};

// An opened source: its reader and its size (negative: unknown).
struct importSourceStream {
  std::unique_ptr<importReader> reader;
  int64_t size = -1;
};

}  // namespace zentora::fs
