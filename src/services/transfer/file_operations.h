// What the transfer engine uses of the cloud file service: the byte moving
// operations, the import-source probes and listings, and folder listing
// and creation in a cloud scope. Production goes to the FsService; tests
// hand in a scriptable fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "services/fs/import_options.h"
#include "services/fs/types.h"

namespace zentora::fs {
class FsService;
}

namespace zentora::transfer {

class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // Each returns the call context's cancellation as it is when it is met
  // while the bytes move. Thread-safe.
  virtual Result<void> DownloadFile(const Context& ctx, int64_t domain, const std::string& line,
                                    const std::string& remotePath, const std::string& localPath,
                                    const std::string& scopeType, int64_t groupID, fs::ProgressReporter* reporter) = 0;
  virtual Result<void> UploadFileWithChecksum(const Context& ctx, int64_t domain, const std::string& line,
                                              const std::string& localPath, const std::string& remotePath,
                                              const std::string& scopeType, int64_t groupID,
                                              const std::string& checksum, fs::ProgressReporter* reporter) = 0;
  virtual Result<void> ImportFromSourceWithProgress(const Context& ctx, int64_t domain, const std::string& line,
                                                    const std::string& targetPath, const std::string& scopeType,
                                                    int64_t groupID, const fs::ImportSourceOptions& options,
                                                    fs::ProgressReporter* reporter) = 0;
  virtual Result<int64_t> ResolveImportSourceSize(const Context& ctx, const fs::ImportSourceOptions& options) = 0;
  virtual Result<fs::FileList> ListImportSourceDirectory(const Context& ctx,
                                                         const fs::ImportSourceOptions& options) = 0;
  virtual Result<fs::FileList> ListFiles(const Context& ctx, int64_t domain, const std::string& line,
                                         const std::string& path, const std::string& scopeType, int64_t groupID) = 0;
  virtual Result<void> CreateFolder(const Context& ctx, int64_t domain, const std::string& line,
                                    const std::string& path, const std::string& scopeType, int64_t groupID) = 0;
  // Removes what an unfinished download to `localPath` kept for its
  // resumption (never the finished file itself). Called only when no
  // transfer to that path runs; the default keeps nothing to remove.
  virtual void DiscardPartialDownload(const std::string& localPath) { (void)localPath; }
};

// The cloud file service as the engine's file operations; a null service
// answers 1002 "文件服务不可用".
std::unique_ptr<FileOperations> NewCloudFileOperations(std::shared_ptr<fs::FsService> service);

}  // namespace zentora::transfer
