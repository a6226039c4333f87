/*
 * Adapts the shared fs::FsService to the FileOperations interface. Moving bytes and sizing an
 * import source go to free functions of zentora::fs, which get a raw pointer to the service;
 * listings and folder creation call the service itself. Arguments pass through unchanged, and
 * results and errors come back as they are. The service pointer is the adapter's one piece of
 * state, set at construction and not changed later. Discarding a partial download is the
 * exception: it needs no service and works on the local disk.
 */
#include "services/transfer/file_operations.h"

#include <filesystem>
#include <system_error>

#include "internal/apperr/apperr.h"
#include "services/fs/fs_service.h"
#include "services/fs/transfer.h"

namespace zentora::transfer {

namespace {

Error Unavailable() { return Error::Coded(apperr::kUnauthorized, "文件服务不可用"); }

class CloudFileOperations final : public FileOperations {
 public:
  explicit CloudFileOperations(std::shared_ptr<fs::FsService> service) : service_(std::move(service)) {}

  Result<void> DownloadFile(const Context& ctx, int64_t domain, const std::string& line, const std::string& remotePath,
                            const std::string& localPath, const std::string& scopeType, int64_t groupID,
                            fs::ProgressReporter* reporter) override {
    // Tested before get(), so a missing service comes back as a coded error and fs::DownloadFile
    // is not entered with null from here.
    if (!service_) return Fail(Unavailable());
    return fs::DownloadFile(ctx, service_.get(), domain, line, remotePath, localPath, scopeType, groupID, reporter);
  }

  Result<void> UploadFileWithChecksum(const Context& ctx, int64_t domain, const std::string& line,
                                      const std::string& localPath, const std::string& remotePath,
                                      const std::string& scopeType, int64_t groupID, const std::string& checksum,
                                      fs::ProgressReporter* reporter) override {
    if (!service_) return Fail(Unavailable());
    return fs::UploadFileWithChecksum(ctx, service_.get(), domain, line, localPath, remotePath, scopeType, groupID,
                                      checksum, reporter);
  }

  Result<void> ImportFromSourceWithProgress(const Context& ctx, int64_t domain, const std::string& line,
                                            const std::string& targetPath, const std::string& scopeType,
                                            int64_t groupID, const fs::ImportSourceOptions& options,
                                            fs::ProgressReporter* reporter) override {
    return fs::ImportFromSourceWithProgress(ctx, service_.get(), domain, line, targetPath, scopeType, groupID, options,
                                            reporter);
  }

  Result<int64_t> ResolveImportSourceSize(const Context& ctx, const fs::ImportSourceOptions& options) override {
    return fs::ResolveImportSourceSize(ctx, service_.get(), options);
  }

  Result<fs::FileList> ListImportSourceDirectory(const Context& ctx, const fs::ImportSourceOptions& options) override {
    // The next line dereferences service_, so the null answer has to come first.
    if (!service_) return Fail(Unavailable());
    return service_->ListImportSourceDirectory(ctx, options);
  }

  Result<fs::FileList> ListFiles(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                                 const std::string& scopeType, int64_t groupID) override {
    if (!service_) return Fail(Unavailable());
    return service_->ListFiles(ctx, domain, line, path, scopeType, groupID);
  }

  Result<void> CreateFolder(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                            const std::string& scopeType, int64_t groupID) override {
    if (!service_) return Fail(Unavailable());
    return service_->CreateFolder(ctx, domain, line, path, scopeType, groupID);
  }

  // Works from the final path alone: the names of the partial file and its info file are derived
  // from it, and the file at localPath itself stays. An empty path names no download, so nothing
  // is derived from it.
  void DiscardPartialDownload(const std::string& localPath) override {
    if (localPath.empty()) return;
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, and a missing file is no error
    // to it. The result is dropped, so a failure here does not keep the info file from being tried
    // next.
    std::filesystem::remove(fs::partialDownloadPath(localPath), ec);
    std::filesystem::remove(fs::partialDownloadInfoPath(localPath), ec);
  }

 private:
  // This share keeps the service alive while the raw pointers from get() are in use during a call.
  std::shared_ptr<fs::FsService> service_;
};

}  // namespace

// The class is local to this file, so other code obtains one here. A null service is accepted and
// shows up only when an operation is called.
std::unique_ptr<FileOperations> NewCloudFileOperations(std::shared_ptr<fs::FsService> service) {
  return std::make_unique<CloudFileOperations>(std::move(service));
}

}  // namespace zentora::transfer
