// Import sources: an opened source (a stream of known size), the import
// entry points the transfer engine calls, and the pieces of the folding of
// a source listing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/fs/import_options.h"
#include "services/fs/types.h"

namespace zentora::fs {

// The bytes of an opened source. Read and Close are called from one thread
// at a time; Close is called once, by whoever opened the stream.
class ImportReader {
 public:
  virtual ~ImportReader() = default;
  // Up to `max` bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t max) = 0;
  virtual Result<void> Close() = 0;
};

// An opened source: its reader and its size (negative: unknown).
struct ImportSourceStream {
  std::unique_ptr<ImportReader> reader;
  int64_t size = -1;
};

}  // namespace zentora::fs

namespace zentora::fs {

class FsService;

// Copies one source (a file of another cloud space, an HTTP link, an S3
// object, a file on an SSH server; or a whole cloud-space folder, whose
// path ends in "/") to the target path of a cloud scope, streaming the
// source straight into the upload, and reports progress of a single file
// through `reporter` (may be null). A null service gives 1002
// "文件服务不可用". The caller's cancellation met while the bytes move is
// returned as it is.
Result<void> ImportFromSourceWithProgress(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                                          std::string_view targetPath, std::string_view scopeType, int64_t teamID,
                                          const ImportSourceOptions& options, ProgressReporter* reporter);

// The size of the source in bytes: 0 for a cloud-space folder without any
// request; otherwise the source is opened for its size and closed.
Result<int64_t> ResolveImportSourceSize(const Context& ctx, FsService* service, const ImportSourceOptions& options);

// The listing prefix of an S3 folder: no leading "/", cleaned, ending in
// "/" unless it is the bucket's root ("").
std::string normalizeS3ListPrefix(std::string_view path);

// Whether a name from a source listing may become part of a cloud path:
// not empty, not "." or "..", without "/" or NUL.
bool acceptableEntryName(std::string_view name);
// acceptableEntryName, logging a refused name as "import_source_name_dropped"
// with the source type and the folder it was listed in.
bool keepSourceEntryName(std::string_view source, std::string_view folder, std::string_view name);

// The entries of one level of an S3 listing under `prefix`, in the order
// the keys come: a key with no "/" after the prefix is a file of its exact
// name; any other (a zero-byte "name/" marker included) is the folder of
// its first segment, once. Keys outside the prefix are no entries of it.
// Names are kept byte for byte; whoever uses them checks them.
class S3Folder {
 public:
  explicit S3Folder(std::string prefix) : prefix_(std::move(prefix)) {}
  void Add(std::string_view key, int64_t size, const Timestamp& modified);
  std::vector<FileItem> Take() { return std::move(items_); }

 private:
  std::string prefix_;
  std::vector<FileItem> items_;
  std::set<std::string, std::less<>> folders_;
};

}  // namespace zentora::fs
