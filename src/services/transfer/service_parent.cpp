// Folder tasks. A folder task moves no bytes itself: it is expanded into
// child file tasks, and its state is derived from theirs. This build keeps
// the folder's record and its control mark; the expansion and the derived
// aggregate arrive with the folder work, and until then a folder task ends
// "failed" with kFolderTransfersUnavailable right after it is queued.
#include "services/transfer/service.h"

namespace zentora::transfer {

namespace {
constexpr char kFolderTransfersUnavailable[] = "folder transfers are not available in this build";
}

void TransferService::setParentMeta(const TransferTask& folder) {
  if (folder.id == 0) return;
  std::lock_guard lock(mu_);
  parents_[folder.id].meta = folder;
}

void TransferService::setParentState(int64_t id, const std::string& mark) {
  std::lock_guard lock(mu_);
  parentState_[id] = mark;
}

void TransferService::updateParentProgress(const TransferTask& child) {
  if (!child.hasParent) return;
  // The folder's aggregate is derived here once folder expansion exists.
}

void TransferService::startParentExpansion(const TransferTask& folder, const std::filesystem::path&) {
  if (!folder.isDir || folder.hasParent) return;
  std::lock_guard control(parentControlMu_);
  std::lock_guard update(parentUpdateMu_);
  TransferTask copy = folder;
  std::lock_guard lock(stateLock(copy.id));
  const int64_t now = nowUnix();
  if (!persistTaskProgress(Context::Background(), {copy.transferredBytes, 0, std::string(kStatusFailed),
                                                   kFolderTransfersUnavailable, now, copy.id})) {
    return;
  }
  copy.status = kStatusFailed;
  copy.speedBps = 0;
  copy.errorMsg = kFolderTransfersUnavailable;
  copy.updatedAt = now;
  clearParentSpeed(copy.id);
  emit(copy);
}

Result<void> TransferService::applyParentState(const std::string& target, TransferTask& folder) {
  if (target != kStatusPaused && target != kStatusPreparing) return Ok();
  std::lock_guard update(parentUpdateMu_);
  clearParentSpeed(folder.id);
  std::lock_guard lock(stateLock(folder.id));
  const int64_t now = nowUnix();
  TRY(persistTaskProgress(Context::Background(), {folder.transferredBytes, 0, target, "", now, folder.id}));
  folder.speedBps = 0;
  folder.status = target;
  folder.errorMsg.clear();
  folder.updatedAt = now;
  emit(folder);
  return Ok();
}

}  // namespace zentora::transfer
