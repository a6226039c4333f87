// The bound lists and controls: the top-level and child lists, and the
// pause, resume, cancel, clear, retry and pause-all controls of file and
// folder tasks.
#include "base/strings.h"
#include "services/transfer/service.h"

namespace zentora::transfer {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

bool IsFileTask(const TransferTask& t) { return !t.isDir || t.hasParent; }

}  // namespace

// ---------------------------------------------------------------- lists

Result<std::vector<TransferTask>> TransferService::listTasks(const Context& ctx, std::string_view kind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  const std::string user = currentUserID();
  std::vector<TransferTask> out;
  if (user.empty()) return out;
  auto [lctx, cancel] = ctx.WithTimeout(opt_.row_timeout);
  assignUnownedTasks(lctx, user);
  auto rows = queries_->ListTransferTasksByKind(lctx, {user, std::string(kind)});
  cancel();
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(fromRow(r));
  return out;
}

Result<std::vector<TransferTask>> TransferService::listSubtasks(const Context& ctx, int64_t parentID) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  const std::string user = currentUserID();
  std::vector<TransferTask> out;
  if (user.empty()) return out;
  auto [lctx, cancel] = ctx.WithTimeout(opt_.row_timeout);
  auto listed =
      queries_->EachTransferSubtask(lctx, {user, parentID}, [&](const auto& r) { out.push_back(fromRow(r)); });
  cancel();
  if (!listed) return Fail(listed.error());
  return out;
}

Result<std::vector<TransferTask>> TransferService::ListDownloadTasks(const Context& ctx) {
  return listTasks(ctx, kKindDownload);
}
Result<std::vector<TransferTask>> TransferService::ListUploadTasks(const Context& ctx) {
  return listTasks(ctx, kKindUpload);
}
Result<std::vector<TransferTask>> TransferService::ListImportTasks(const Context& ctx) {
  return listTasks(ctx, kKindImport);
}
Result<std::vector<TransferTask>> TransferService::ListDownloadSubtasks(const Context& ctx, int64_t parentID) {
  return listSubtasks(ctx, parentID);
}
Result<std::vector<TransferTask>> TransferService::ListUploadSubtasks(const Context& ctx, int64_t parentID) {
  return listSubtasks(ctx, parentID);
}
Result<std::vector<TransferTask>> TransferService::ListImportSubtasks(const Context& ctx, int64_t parentID) {
  return listSubtasks(ctx, parentID);
}

// ---------------------------------------------------------------- controls

Result<TransferTask> TransferService::readTask(const Context& ctx, std::string_view kind, int64_t id, bool checkKind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  auto row = TRY(readOwnRow(ctx, id));
  TransferTask task = fromRow(row);
  if (checkKind && task.kind != kind) return Fail(Error::Text("invalid task type"));
  return task;
}

Result<void> TransferService::applyChildState(const Context& ctx, const std::string& target, TransferTask& task) {
  if (target == kStatusQueued) {
    if (task.status != kStatusPaused) return Ok();
    speed_.ForgetFile(task.id);
    const bool changed = TRY(transition(ctx, task, std::string(kStatusPaused), target, ""));
    if (changed) {
      updateParentProgress(task);
      enqueue(task.id);
    }
    return Ok();
  }
  if (target != kStatusPaused) return Ok();
  // Each attempt acts on the state it read; a row that changed meanwhile
  // (a worker claimed it, a run ended) is read again and decided anew, so
  // a pause that races a start or an end is neither lost nor left behind.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (task.status == kStatusCompleted || task.status == kStatusCanceled || task.status == kStatusPaused) {
      return Ok();
    }
    if (task.status == kStatusRunning && requestCancel(task.id, target)) return Ok();
    speed_.ForgetFile(task.id);
    const bool changed = TRY(transition(ctx, task, task.status, target, ""));
    if (changed) {
      updateParentProgress(task);
      return Ok();
    }
    auto row = queries_->GetTransferTask(ctx, task.id);
    if (!row) return row.error().Is(ErrorKind::kNoRows) ? Ok() : Result<void>(Fail(row.error()));
    task = fromRow(*row);
  }
  return Ok();
}

Result<void> TransferService::updateTransferTaskState(const Context& ctx, std::string_view kind, int64_t id,
                                                      const std::string& target) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  if (target == kStatusQueued && task.status != kStatusPaused) return Ok();
  if (IsFileTask(task)) return applyChildState(ctx, target, task);

  std::lock_guard control(parentControlMu_);
  auto row = TRY(queries_->GetTransferTask(ctx, id));
  TransferTask folder = fromRow(row);
  if (target == kStatusQueued && folder.status != kStatusPaused) return Ok();
  if (target == kStatusPaused) {
    setParentState(id, std::string(kStatusPaused));
  } else {
    clearParentState(id);
  }
  if (target == kStatusQueued) {
    // From here on the folder derives "preparing" until its walk ends.
    std::lock_guard update(parentUpdateMu_);
    reserveParentExpansionLocked(folder);
  }
  if (target == kStatusPaused) {
    if (auto paused = pauseChildren(ctx, row.UserID, id); !paused) return paused;
    return applyParentState(ctx, std::string(kStatusPaused), folder);
  }
  if (auto resumed = queries_->ResumeTransferSubtasks(ctx, {nowUnix(), row.UserID, id}); !resumed) {
    releaseParentReservation(id);
    return Fail(resumed.error());
  } else {
    markChildrenInAggregate(id, {kStatusPaused}, kStatusQueued);
    enqueueInOrder(std::move(*resumed));
  }
  if (auto written = applyParentState(ctx, std::string(kStatusPreparing), folder); !written) {
    // No walk follows: the folder derives from its children again.
    releaseParentReservation(id);
    return written;
  }
  folder.status = kStatusPreparing;
  // A resumed folder goes on where it was placed: its stored local path.
  launchExpansion(folder, {});
  return Ok();
}

Result<void> TransferService::deleteTransferTask(const Context& ctx, std::string_view kind, int64_t id, bool cancel) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  const std::string reason(kStatusCanceled);
  if (IsFileTask(task)) {
    const bool stop = cancel && (task.status == kStatusRunning || task.status == kStatusQueued);
    if (stop) (void)requestCancel(id, reason);
    auto deleted = queries_->DeleteTransferTask(ctx, id);
    // A worker that claimed the task between the first request and the
    // delete is stopped too.
    if (stop) (void)requestCancel(id, reason);
    // With the row gone no run can start; a run under way removes its
    // partial file itself when it ends unfinished.
    if (deleted && runs_.ClaimDiscard(id)) discardPartial(task);
    return deleted;
  }
  std::lock_guard control(parentControlMu_);
  std::lock_guard update(parentUpdateMu_);
  bool expanding = false;
  if (cancel) {
    setParentState(id, reason);
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    expanding = it != parents_.end() && it->second.expanding;
  }
  // The running children and those that may have left a partial file are
  // read, and the folder deleted, in one transaction: no run claims a child
  // in between, so every run that holds one is in the list.
  std::vector<int64_t> running;
  std::vector<db::SubtaskPartialRow> partials;
  if (auto tx = db_->Begin(ctx)) {
    const db::Queries q = queries_->WithTx(**tx);
    auto listed = q.ListTransferSubtaskIDsByStatus(ctx, task.userID, id, std::string(kStatusRunning));
    auto leftovers = q.ListTransferSubtaskPartials(ctx, task.userID, id);
    if (q.DeleteTransferTasksByParent(ctx, {id, id}) && (*tx)->Commit()) {
      if (listed) running = std::move(*listed);
      if (leftovers) partials = std::move(*leftovers);
    }
  }
  if (cancel) {
    for (int64_t child : running) (void)requestCancel(child, reason);
  }
  for (const auto& c : partials) {
    if (!runs_.ClaimDiscard(c.ID)) continue;
    TransferTask child;
    child.id = c.ID;
    child.kind = kKindDownload;
    child.hasParent = true;
    child.localPath = c.LocalPath;
    discardPartial(child);
  }
  // A running expansion sees the kept "canceled" mark at its next check
  // and removes it when it ends.
  clearParentAggregate(id, cancel && expanding);
  return Ok();
}

Result<void> TransferService::retryTransferTask(const Context& ctx, std::string_view kind, int64_t id) {
  TransferTask task = TRY(readTask(ctx, kind, id, false));
  if (task.kind != kind || task.status != kStatusFailed) return Ok();
  auto retryFile = [this, &ctx](TransferTask& t) -> Result<bool> {
    std::lock_guard lock(stateLock(t.id));
    const int64_t now = nowUnix();
    const int64_t bytes = t.kind == kKindDownload ? t.transferredBytes : 0;
    const bool changed = TRY(
        persistTaskRetryIf(ctx, {0, std::string(kStatusQueued), 0, bytes, "", now, t.id}, std::string(kStatusFailed)));
    if (!changed) return false;
    t.status = kStatusQueued;
    t.speedBps = 0;
    t.retryCount = 0;
    t.transferredBytes = bytes;
    t.errorMsg.clear();
    t.updatedAt = now;
    emit(t);
    return true;
  };
  if (IsFileTask(task)) {
    if (TRY(retryFile(task))) {
      // The folder stops counting the child as failed at once, not only
      // when a worker picks it up.
      updateParentProgress(task);
      enqueue(task.id);
    }
    return Ok();
  }
  std::filesystem::path root;
  if (kind == kKindDownload) root = TRY(retryFolderRoot(ctx, TRY(resolveDownloadDir()), task));
  std::lock_guard control(parentControlMu_);
  std::lock_guard update(parentUpdateMu_);
  auto row = TRY(queries_->GetTransferTask(ctx, id));
  TransferTask folder = fromRow(row);
  if (folder.status != kStatusFailed) return Ok();
  auto failWith = [&](const Error& err) -> Result<void> {
    failParentLocked(err, folder);
    return Fail(err);
  };
  reserveParentExpansionLocked(folder);
  clearParentState(id);
  {
    // The failed children are queued again and the queued ones handed to
    // the workers again, as one set: the page reloads the folder's children
    // once the call returns instead of hearing of each.
    auto requeue = [&]() -> Result<std::vector<int64_t>> {
      auto tx = TRY(db_->Begin(ctx));
      const db::Queries q = queries_->WithTx(*tx);
      auto again = TRY(q.ListTransferSubtaskIDsByStatus(ctx, row.UserID, id, std::string(kStatusQueued)));
      auto retried = TRY(q.RetryTransferSubtasks(ctx, {nowUnix(), row.UserID, id}, kind == kKindDownload));
      TRY(tx->Commit());
      again.insert(again.end(), retried.begin(), retried.end());
      return again;
    };
    // The transaction has ended (committed or rolled back) before a
    // failure is written to the folder's row.
    auto again = requeue();
    if (!again) return failWith(again.error());
    markChildrenInAggregate(id, {kStatusFailed}, kStatusQueued);
    enqueueInOrder(std::move(*again));
  }
  if (kind == kKindDownload && root.string() != Trimmed(folder.localPath)) {
    // The folder goes on under the current download folder, and its stored
    // place moves with it: a restart, a resume and the reveal all find it
    // where its new files go.
    const std::string local = root.string();
    const int64_t now = nowUnix();
    auto moved = persistTransferWrite(
        ctx, id, "localPath",
        [&](const Context& c) { return queries_->UpdateTransferTaskLocalPath(c, local, now, id); }, opt_.persist);
    if (!moved) return failWith(moved.error());
    folder.localPath = local;
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    if (it != parents_.end()) it->second.meta.localPath = local;
  }
  if (auto written = applyParentStateLocked(ctx, std::string(kStatusPreparing), folder); !written) {
    return failWith(written.error());
  }
  launchExpansion(folder, root);
  return Ok();
}

Result<void> TransferService::pauseAllByKind(const Context& ctx, std::string_view kind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  std::lock_guard control(parentControlMu_);
  const std::string user = TRY(requireCurrentUserID());
  auto [lctx, cancel] = ctx.WithTimeout(opt_.row_timeout);
  auto folders = queries_->ListParentTransferTaskIDs(lctx, {user, std::string(kind)});
  if (folders) {
    for (int64_t id : *folders) setParentState(id, std::string(kStatusPaused));
  }
  // The running file tasks are read and every pending row paused in one
  // transaction, so no run can claim a row between the two: each run found
  // is stopped below, and every other row is already "paused". The rows
  // paused here send no event of their own; a stopped run sends its own.
  std::vector<int64_t> running;
  if (auto tx = db_->Begin(lctx)) {
    const db::Queries q = queries_->WithTx(**tx);
    auto listed = q.ListRunningTransferTaskIDs(lctx, {user, std::string(kind)});
    auto paused = q.PausePendingTransferTasks(lctx, {nowUnix(), user, std::string(kind)});
    if (listed && paused && (*tx)->Commit()) running = std::move(*listed);
  }
  for (int64_t id : running) (void)requestCancel(id, std::string(kStatusPaused));
  if (folders) {
    for (int64_t id : *folders) {
      auto row = queries_->GetTransferTask(lctx, id);
      if (!row || !isCurrentUserTaskUserID(row->UserID)) continue;
      TransferTask folder = fromRow(*row);
      (void)applyParentState(ctx, std::string(kStatusPaused), folder);
    }
  }
  cancel();
  return Ok();
}

Result<void> TransferService::pauseChildren(const Context& ctx, const std::string& owner, int64_t id) {
  // The running children are read and the others paused in one
  // transaction, so no run claims a child in between; the runs found are
  // stopped and end "paused" with their own event.
  auto tx = TRY(db_->Begin(ctx));
  const db::Queries q = queries_->WithTx(*tx);
  auto running = TRY(q.ListTransferSubtaskIDsByStatus(ctx, owner, id, std::string(kStatusRunning)));
  TRY(q.PauseTransferSubtasks(ctx, {nowUnix(), owner, id}));
  TRY(tx->Commit());
  markChildrenInAggregate(id, {kStatusQueued, kStatusFailed}, kStatusPaused);
  for (int64_t child : running) (void)requestCancel(child, std::string(kStatusPaused));
  return Ok();
}

void TransferService::enqueueInOrder(std::vector<int64_t> ids) {
  // Row IDs grow with creation: the oldest task goes first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int64_t id : ids) enqueue(id);
}

#define ZENTORA_TRANSFER_KIND_OPS(Kind, kind)                                        \
  Result<void> TransferService::Pause##Kind##Task(const Context& ctx, int64_t id) {  \
    return updateTransferTaskState(ctx, kind, id, std::string(kStatusPaused));       \
  }                                                                                  \
  Result<void> TransferService::Resume##Kind##Task(const Context& ctx, int64_t id) { \
    return updateTransferTaskState(ctx, kind, id, std::string(kStatusQueued));       \
  }                                                                                  \
  Result<void> TransferService::Cancel##Kind##Task(const Context& ctx, int64_t id) { \
    return deleteTransferTask(ctx, kind, id, true);                                  \
  }                                                                                  \
  Result<void> TransferService::Clear##Kind##Task(const Context& ctx, int64_t id) {  \
    return deleteTransferTask(ctx, kind, id, false);                                 \
  }                                                                                  \
  Result<void> TransferService::Retry##Kind##Task(const Context& ctx, int64_t id) {  \
    return retryTransferTask(ctx, kind, id);                                         \
  }

ZENTORA_TRANSFER_KIND_OPS(Download, kKindDownload)
ZENTORA_TRANSFER_KIND_OPS(Upload, kKindUpload)
ZENTORA_TRANSFER_KIND_OPS(Import, kKindImport)
#undef ZENTORA_TRANSFER_KIND_OPS

Result<void> TransferService::PauseAllDownloads(const Context& ctx) { return pauseAllByKind(ctx, kKindDownload); }
Result<void> TransferService::PauseAllUploads(const Context& ctx) { return pauseAllByKind(ctx, kKindUpload); }
Result<void> TransferService::PauseAllImports(const Context& ctx) { return pauseAllByKind(ctx, kKindImport); }

Result<void> TransferService::PauseAllTransfers(const Context& ctx) {
  TRY(PauseAllDownloads(ctx));
  TRY(PauseAllUploads(ctx));
  TRY(PauseAllImports(ctx));
  return Ok();
}

}  // namespace zentora::transfer
