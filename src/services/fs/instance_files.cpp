// The instance scope: files on a running instance's disk, reached over SSH
// and SFTP instead of a region's file server. Only the seam is here so far;
// every operation reports that instance files are not available.
#include "services/fs/fs_service.h"

namespace zentora::fs {
namespace {
Error NotAvailable() { return Error::Text("instance file access is not available"); }
}  // namespace

Result<FileList> FsService::listInstanceFiles(const Context&, std::string_view, int64_t) {
  return Fail(NotAvailable());
}

Result<void> FsService::renameInstancePath(const Context&, std::string_view, std::string_view, int64_t) {
  return Fail(NotAvailable());
}

Result<void> FsService::deleteInstancePath(const Context&, std::string_view, int64_t) { return Fail(NotAvailable()); }

Result<void> FsService::createInstanceFolder(const Context&, std::string_view, int64_t) { return Fail(NotAvailable()); }

Result<void> FsService::downloadInstanceFile(const Context&, std::string_view, std::string_view, int64_t,
                                             ProgressReporter*) {
  return Fail(NotAvailable());
}

Result<void> FsService::uploadInstanceFile(const Context&, std::string_view, std::string_view, int64_t,
                                           ProgressReporter*) {
  return Fail(NotAvailable());
}

void FsService::dropInstanceSFTPClients() {}

void FsService::reapIdleSFTPClients() {}

}  // namespace zentora::fs
