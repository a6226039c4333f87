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

Result<std::vector<TransferTask>> TransferService::listTasks(const Context& ctx, TaskKind kind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  const std::string user = currentUserID();
  std::vector<TransferTask> out;
  if (user.empty()) return out;
  auto lctx = ctx.ChildWithTimeout(opt_.row_timeout);
  store_.AssignUnowned(lctx, user);
  auto rows = queries_->ListTransferTasksByKind(lctx, {user, std::string(kindText(kind))});
  lctx.Cancel();
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(store_.FromRow(r));
  return out;
}

Result<std::vector<TransferTask>> TransferService::listSubtasks(const Context& ctx, int64_t parentID) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  const std::string user = currentUserID();
  std::vector<TransferTask> out;
  if (user.empty()) return out;
  auto lctx = ctx.ChildWithTimeout(opt_.row_timeout);
  auto listed =
      queries_->EachTransferSubtask(lctx, {user, parentID}, [&](const auto& r) { out.push_back(store_.FromRow(r)); });
  lctx.Cancel();
  if (!listed) return Fail(listed.error());
  return out;
}

Result<std::vector<TransferTask>> TransferService::List(const Context& ctx, TaskKind kind) {
  return listTasks(ctx, kind);
}
// A folder's children are its own whatever the kind asked.
Result<std::vector<TransferTask>> TransferService::ListSubtasks(const Context& ctx, TaskKind, int64_t parentID) {
  return listSubtasks(ctx, parentID);
}

Result<std::vector<TransferTask>> TransferService::ListDownloadTasks(const Context& ctx) {
  return List(ctx, TaskKind::kDownload);
}
Result<std::vector<TransferTask>> TransferService::ListUploadTasks(const Context& ctx) {
  return List(ctx, TaskKind::kUpload);
}
Result<std::vector<TransferTask>> TransferService::ListImportTasks(const Context& ctx) {
  return List(ctx, TaskKind::kImport);
}
Result<std::vector<TransferTask>> TransferService::ListDownloadSubtasks(const Context& ctx, int64_t parentID) {
  return ListSubtasks(ctx, TaskKind::kDownload, parentID);
}
Result<std::vector<TransferTask>> TransferService::ListUploadSubtasks(const Context& ctx, int64_t parentID) {
  return ListSubtasks(ctx, TaskKind::kUpload, parentID);
}
Result<std::vector<TransferTask>> TransferService::ListImportSubtasks(const Context& ctx, int64_t parentID) {
  return ListSubtasks(ctx, TaskKind::kImport, parentID);
}

// ---------------------------------------------------------------- controls

Result<TransferTask> TransferService::readTask(const Context& ctx, TaskKind kind, int64_t id, bool checkKind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  auto row = TRY(store_.ReadOwnRow(ctx, id));
  if (checkKind && row.Kind != kindText(kind)) return Fail(Error::Text("invalid task type"));
  TransferTask task = store_.FromRow(row);
  return task;
}

Result<void> TransferService::applyChildState(const Context& ctx, TaskStatus target, TransferTask& task) {
  if (target == TaskStatus::kQueued) {
    if (task.status != TaskStatus::kPaused) return Ok();
    speed_.ForgetFile(task.id);
    const bool changed = TRY(store_.Transition(ctx, task, TaskStatus::kPaused, target, ""));
    if (changed) {
      reportToFolder(ctx, task);
      enqueue(task.id);
    }
    return Ok();
  }
  if (target != TaskStatus::kPaused) return Ok();
  // Each attempt acts on the state it read; a row that changed meanwhile
  // (a worker claimed it, a run ended) is read again and decided anew, so
  // a pause that races a start or an end is neither lost nor left behind.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (task.status == TaskStatus::kCompleted || task.status == TaskStatus::kCanceled ||
        task.status == TaskStatus::kPaused) {
      return Ok();
    }
    if (task.status == TaskStatus::kRunning && requestCancel(task.id, statusText(target))) return Ok();
    speed_.ForgetFile(task.id);
    const bool changed = TRY(store_.Transition(ctx, task, task.status, target, ""));
    if (changed) {
      reportToFolder(ctx, task);
      return Ok();
    }
    auto row = queries_->GetTransferTask(ctx, task.id);
    if (!row) return row.error().Is(ErrorKind::kNoRows) ? Ok() : Result<void>(Fail(row.error()));
    task = store_.FromRow(*row);
  }
  return Ok();
}

Result<void> TransferService::updateTransferTaskState(const Context& ctx, TaskKind kind, int64_t id,
                                                      TaskStatus target) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  if (target == TaskStatus::kQueued && task.status != TaskStatus::kPaused) return Ok();
  if (IsFileTask(task)) return applyChildState(ctx, target, task);
  return folders_.Call(ctx, [&] { return setFolderState(ctx, id, target); });
}

Result<void> TransferService::setFolderState(const Context& ctx, int64_t id, TaskStatus target) {
  auto row = TRY(queries_->GetTransferTask(ctx, id));
  TransferTask folder = store_.FromRow(row);
  if (target == TaskStatus::kQueued && folder.status != TaskStatus::kPaused) return Ok();
  if (target == TaskStatus::kPaused) {
    setParentState(id, TaskStatus::kPaused);
  } else {
    clearParentState(id);
  }
  if (target == TaskStatus::kQueued) {
    // From here on the folder derives "preparing" until its walk ends.
    reserveParentExpansionOnAggregator(folder);
  }
  if (target == TaskStatus::kPaused) {
    if (auto paused = pauseChildren(ctx, row.UserID, id); !paused) return paused;
    return applyParentState(ctx, TaskStatus::kPaused, folder);
  }
  if (auto resumed = queries_->ResumeTransferSubtasks(ctx, {nowUnix(), row.UserID, id}); !resumed) {
    releaseParentReservation(id);
    return Fail(resumed.error());
  } else {
    markChildrenInAggregate(id, {TaskStatus::kPaused}, TaskStatus::kQueued);
    enqueueInOrder(std::move(*resumed));
  }
  if (auto written = applyParentState(ctx, TaskStatus::kPreparing, folder); !written) {
    // No walk follows: the folder derives from its children again.
    releaseParentReservation(id);
    return written;
  }
  folder.status = TaskStatus::kPreparing;
  // A resumed folder goes on where it was placed: its stored local path.
  launchExpansion(folder, {});
  return Ok();
}

Result<void> TransferService::deleteTransferTask(const Context& ctx, TaskKind kind, int64_t id, bool cancel) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  const std::string_view reason = statusText(TaskStatus::kCanceled);
  if (IsFileTask(task)) {
    const bool stop = cancel && (task.status == TaskStatus::kRunning || task.status == TaskStatus::kQueued);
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
  return folders_.Call(ctx, [&] { return deleteFolder(ctx, task, cancel); });
}

Result<void> TransferService::deleteFolder(const Context& ctx, const TransferTask& task, bool cancel) {
  const int64_t id = task.id;
  bool expanding = false;
  if (cancel) {
    setParentState(id, TaskStatus::kCanceled);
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
    auto listed = q.ListTransferSubtaskIDsByStatus(ctx, task.userID, id, std::string(statusText(TaskStatus::kRunning)));
    auto leftovers = q.ListTransferSubtaskPartials(ctx, task.userID, id);
    if (q.DeleteTransferTasksByParent(ctx, {id, id}) && (*tx)->Commit()) {
      if (listed) running = std::move(*listed);
      if (leftovers) partials = std::move(*leftovers);
    }
  }
  if (cancel) {
    for (int64_t child : running) (void)requestCancel(child, statusText(TaskStatus::kCanceled));
  }
  for (const auto& c : partials) {
    if (!runs_.ClaimDiscard(c.ID)) continue;
    TransferTask child;
    child.id = c.ID;
    child.kind = TaskKind::kDownload;
    child.hasParent = true;
    child.localPath = c.LocalPath;
    discardPartial(child);
  }
  // A running expansion sees the kept "canceled" mark at its next check
  // and removes it when it ends.
  clearParentAggregate(id, cancel && expanding);
  return Ok();
}

Result<void> TransferService::retryTransferTask(const Context& ctx, TaskKind kind, int64_t id) {
  TransferTask task = TRY(readTask(ctx, kind, id, false));
  if (task.kind != kind || task.status != TaskStatus::kFailed) return Ok();
  auto retryFile = [this, &ctx](TransferTask& t) -> Result<bool> {
    auto turn = store_.TakeTurn(t.id);
    const int64_t now = nowUnix();
    const int64_t bytes = t.kind == TaskKind::kDownload ? t.transferredBytes : 0;
    const bool changed = TRY(store_.WriteRetryIf(
        ctx, {0, std::string(statusText(TaskStatus::kQueued)), 0, bytes, "", now, t.id}, TaskStatus::kFailed));
    if (!changed) return false;
    t.status = TaskStatus::kQueued;
    t.speedBps = 0;
    t.retryCount = 0;
    t.transferredBytes = bytes;
    t.errorMsg.clear();
    t.updatedAt = now;
    store_.Emit(t);
    return true;
  };
  if (IsFileTask(task)) {
    if (TRY(retryFile(task))) {
      // The folder stops counting the child as failed at once, not only
      // when a worker picks it up.
      reportToFolder(ctx, task);
      enqueue(task.id);
    }
    return Ok();
  }
  std::filesystem::path root;
  if (kind == TaskKind::kDownload) root = TRY(retryFolderRoot(ctx, TRY(resolveDownloadDir()), task));
  return folders_.Call(ctx, [&] { return retryFolder(ctx, kind, id, root); });
}

Result<void> TransferService::retryFolder(const Context& ctx, TaskKind kind, int64_t id,
                                          const std::filesystem::path& root) {
  auto row = TRY(queries_->GetTransferTask(ctx, id));
  TransferTask folder = store_.FromRow(row);
  if (folder.status != TaskStatus::kFailed) return Ok();
  auto failWith = [&](const Error& err) -> Result<void> {
    failParentOnAggregator(err, folder);
    return Fail(err);
  };
  reserveParentExpansionOnAggregator(folder);
  clearParentState(id);
  {
    // The failed children are queued again and the queued ones handed to
    // the workers again, as one set: the page reloads the folder's children
    // once the call returns instead of hearing of each.
    auto requeue = [&]() -> Result<std::vector<int64_t>> {
      auto tx = TRY(db_->Begin(ctx));
      const db::Queries q = queries_->WithTx(*tx);
      auto again =
          TRY(q.ListTransferSubtaskIDsByStatus(ctx, row.UserID, id, std::string(statusText(TaskStatus::kQueued))));
      auto retried = TRY(q.RetryTransferSubtasks(ctx, {nowUnix(), row.UserID, id}, kind == TaskKind::kDownload));
      TRY(tx->Commit());
      again.insert(again.end(), retried.begin(), retried.end());
      return again;
    };
    // The transaction has ended (committed or rolled back) before a
    // failure is written to the folder's row.
    auto again = requeue();
    if (!again) return failWith(again.error());
    markChildrenInAggregate(id, {TaskStatus::kFailed}, TaskStatus::kQueued);
    enqueueInOrder(std::move(*again));
  }
  if (kind == TaskKind::kDownload && root.string() != Trimmed(folder.localPath)) {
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
  if (auto written = applyParentStateOnAggregator(ctx, TaskStatus::kPreparing, folder); !written) {
    return failWith(written.error());
  }
  launchExpansion(folder, root);
  return Ok();
}

Result<void> TransferService::pauseAllByKind(const Context& ctx, TaskKind kind) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  return folders_.Call(ctx, [&] { return pauseAllOnAggregator(ctx, kind); });
}

Result<void> TransferService::pauseAllOnAggregator(const Context& ctx, TaskKind kind) {
  const std::string kindName(kindText(kind));
  const std::string user = TRY(store_.RequireCurrentUser());
  auto lctx = ctx.ChildWithTimeout(opt_.row_timeout);
  auto folders = queries_->ListParentTransferTaskIDs(lctx, {user, kindName});
  if (folders) {
    for (int64_t id : *folders) setParentState(id, TaskStatus::kPaused);
  }
  // The running file tasks are read and every pending row paused in one
  // transaction, so no run can claim a row between the two: each run found
  // is stopped below, and every other row is already "paused". The rows
  // paused here send no event of their own; a stopped run sends its own.
  std::vector<int64_t> running;
  if (auto tx = db_->Begin(lctx)) {
    const db::Queries q = queries_->WithTx(**tx);
    auto listed = q.ListRunningTransferTaskIDs(lctx, {user, kindName});
    auto paused = q.PausePendingTransferTasks(lctx, {nowUnix(), user, kindName});
    if (listed && paused && (*tx)->Commit()) running = std::move(*listed);
  }
  for (int64_t id : running) (void)requestCancel(id, statusText(TaskStatus::kPaused));
  if (folders) {
    for (int64_t id : *folders) {
      auto row = queries_->GetTransferTask(lctx, id);
      if (!row || !store_.IsCurrentUser(row->UserID)) continue;
      TransferTask folder = store_.FromRow(*row);
      (void)applyParentState(ctx, TaskStatus::kPaused, folder);
    }
  }
  lctx.Cancel();
  return Ok();
}

Result<void> TransferService::pauseChildren(const Context& ctx, const std::string& owner, int64_t id) {
  // The running children are read and the others paused in one
  // transaction, so no run claims a child in between; the runs found are
  // stopped and end "paused" with their own event.
  auto tx = TRY(db_->Begin(ctx));
  const db::Queries q = queries_->WithTx(*tx);
  auto running = TRY(q.ListTransferSubtaskIDsByStatus(ctx, owner, id, std::string(statusText(TaskStatus::kRunning))));
  TRY(q.PauseTransferSubtasks(ctx, {nowUnix(), owner, id}));
  TRY(tx->Commit());
  markChildrenInAggregate(id, {TaskStatus::kQueued, TaskStatus::kFailed}, TaskStatus::kPaused);
  for (int64_t child : running) (void)requestCancel(child, statusText(TaskStatus::kPaused));
  return Ok();
}

void TransferService::enqueueInOrder(std::vector<int64_t> ids) {
  // Row IDs grow with creation: the oldest task goes first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int64_t id : ids) enqueue(id);
}

Result<void> TransferService::Control(const Context& ctx, TaskKind kind, TaskAction action, int64_t id) {
  switch (action) {
    case TaskAction::kPause:
      return updateTransferTaskState(ctx, kind, id, TaskStatus::kPaused);
    case TaskAction::kResume:
      return updateTransferTaskState(ctx, kind, id, TaskStatus::kQueued);
    case TaskAction::kCancel:
      return deleteTransferTask(ctx, kind, id, true);
    case TaskAction::kClear:
      return deleteTransferTask(ctx, kind, id, false);
    case TaskAction::kRetry:
      return retryTransferTask(ctx, kind, id);
  }
  return Ok();
}

Result<void> TransferService::PauseAll(const Context& ctx, std::optional<TaskKind> kind) {
  if (kind) return pauseAllByKind(ctx, *kind);
  for (TaskKind each : kTaskKinds) TRY(pauseAllByKind(ctx, each));
  return Ok();
}

// The bound forms, by kind and action.
using enum TaskKind;
using enum TaskAction;
Result<void> TransferService::PauseDownloadTask(const Context& c, int64_t id) {
  return Control(c, kDownload, kPause, id);
}
Result<void> TransferService::PauseUploadTask(const Context& c, int64_t id) { return Control(c, kUpload, kPause, id); }
Result<void> TransferService::PauseImportTask(const Context& c, int64_t id) { return Control(c, kImport, kPause, id); }
Result<void> TransferService::ResumeDownloadTask(const Context& c, int64_t id) {
  return Control(c, kDownload, kResume, id);
}
Result<void> TransferService::ResumeUploadTask(const Context& c, int64_t id) {
  return Control(c, kUpload, kResume, id);
}
Result<void> TransferService::ResumeImportTask(const Context& c, int64_t id) {
  return Control(c, kImport, kResume, id);
}
Result<void> TransferService::CancelDownloadTask(const Context& c, int64_t id) {
  return Control(c, kDownload, kCancel, id);
}
Result<void> TransferService::CancelUploadTask(const Context& c, int64_t id) {
  return Control(c, kUpload, kCancel, id);
}
Result<void> TransferService::CancelImportTask(const Context& c, int64_t id) {
  return Control(c, kImport, kCancel, id);
}
Result<void> TransferService::ClearDownloadTask(const Context& c, int64_t id) {
  return Control(c, kDownload, kClear, id);
}
Result<void> TransferService::ClearUploadTask(const Context& c, int64_t id) { return Control(c, kUpload, kClear, id); }
Result<void> TransferService::ClearImportTask(const Context& c, int64_t id) { return Control(c, kImport, kClear, id); }
Result<void> TransferService::RetryDownloadTask(const Context& c, int64_t id) {
  return Control(c, kDownload, kRetry, id);
}
Result<void> TransferService::RetryUploadTask(const Context& c, int64_t id) { return Control(c, kUpload, kRetry, id); }
Result<void> TransferService::RetryImportTask(const Context& c, int64_t id) { return Control(c, kImport, kRetry, id); }
Result<void> TransferService::PauseAllDownloads(const Context& c) { return PauseAll(c, kDownload); }
Result<void> TransferService::PauseAllUploads(const Context& c) { return PauseAll(c, kUpload); }
Result<void> TransferService::PauseAllImports(const Context& c) { return PauseAll(c, kImport); }
Result<void> TransferService::PauseAllTransfers(const Context& c) { return PauseAll(c, std::nullopt); }

}  // namespace zentora::transfer
