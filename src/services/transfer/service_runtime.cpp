// The runtime: start-up, the task-ID queue and its dispatcher, the workers
// with their slots under the live concurrency limit, a run from its claim
// to its stored end, and the resume or pause of stored tasks.
#include <limits>

#include "base/strings.h"
#include "internal/appconfig/settings.h"
#include "internal/appconfig/store.h"
#include "internal/logger/logger.h"
#include "services/transfer/service.h"

namespace zentora::transfer {

namespace {

// The engine's implementation of the cloud file service's progress callback
// over the worker's own record of one run.
class ProgressReporter final : public fs::ProgressReporter {
 public:
  ProgressReporter(TransferService* service, TransferTask* task) : service_(service), task_(task) {}
  void Report(int64_t transferred, int64_t speed) override {
    if (!service_ || !task_) return;
    service_->reportProgress(*task_, transferred, speed);
  }

 private:
  TransferService* service_;
  TransferTask* task_;
};

}  // namespace

void TransferService::Start() {
  std::call_once(start_once_, [this] {
    if (stopping_) return;
    // Rows left "running" or "paused" by the last run are reset before any
    // worker exists: a worker's fresh claim, or a pause it gets right away,
    // must never be undone by this pass.
    watched_user_ = currentUserID();
    stored_at_last_look_ = storedUpTo();
    resumePending(true, stored_at_last_look_);
    startWorkers();
    {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back([this, user = watched_user_] { removeLeftoverTemporaries(user); });
    }
    startWakeGuard();
  });
}

void TransferService::startWorkers() {
  scheduler_.Start(opt_.workers, [this](int64_t id) {
    if (!stopping_) processTask(id);
  });
}

void TransferService::enqueue(int64_t id) { scheduler_.Enqueue(id); }

int TransferService::concurrencyLimit() const {
  return static_cast<int>(appconfig::Read(config_.get(), appconfig::kTransferConcurrency));
}

bool TransferService::autoResumeEnabled() const {
  return appconfig::Read(config_.get(), appconfig::kTransferAutoResume);
}

Result<std::filesystem::path> TransferService::resolveDownloadDir() const {
  if (auto dir = appconfig::ReadTrimmed(config_.get(), appconfig::kDownloadDir)) return std::filesystem::path(*dir);
  auto home = opt_.home_dir();
  if (!home || home->empty()) return Fail(Error::Text("download dir is empty"));
  return *home / "Downloads";
}

int TransferService::runningTransfers() const { return scheduler_.Running(); }

bool TransferService::acquireSlot() { return !stopping_ && scheduler_.AcquireSlot(); }

void TransferService::releaseSlot() { scheduler_.ReleaseSlot(); }

// ---------------------------------------------------------------- workers

void TransferService::processTask(int64_t id) {
  if (!queries_) return;
  auto row = store_.ReadOwnRow(life_, id);
  if (!row) return;
  if (auto kind = parseKind(row->Kind)) processFile(*row, *kind);
}

void TransferService::failAtOnce(TransferTask& task, const std::string& message) {
  auto done = store_.Transition(own(), task, TaskStatus::kQueued, TaskStatus::kFailed, message);
  if (done && *done) updateParentProgress(task);
}

void TransferService::discardPartial(const TransferTask& task) {
  if (task.kind != TaskKind::kDownload || (task.isDir && !task.hasParent) || !fs_) return;
  const std::string local(strings::TrimSpace(task.localPath));
  if (!local.empty()) fs_->DiscardPartialDownload(local);
}

// `first` is the row as the worker's pass read it; it is read again once a
// slot is held, since a control may have changed it meanwhile.
void TransferService::processFile(const db::TransferTask& first, TaskKind kind) {
  if (!queries_ || !fs_) return;
  const int64_t id = first.ID;
  if (first.IsDir != 0) return;
  {
    const TaskStatus status = parseStatus(first.Status).value_or(TaskStatus::kFailed);
    if (status == TaskStatus::kCompleted || status == TaskStatus::kPaused || status == TaskStatus::kCanceled) return;
  }
  if (!acquireSlot()) return;
  struct SlotRelease {
    TransferService* s;
    ~SlotRelease() { s->releaseSlot(); }
  } slot{this};

  auto row = store_.ReadOwnRow(life_, id);
  if (!row) return;
  TransferTask task = store_.FromRow(*row);
  if (task.status != TaskStatus::kQueued) return;

  if (kind == TaskKind::kUpload) {
    if (strings::TrimSpace(row->LocalPath).empty()) return failAtOnce(task, "本地路径不能为空");
    if (strings::TrimSpace(row->Checksum).empty()) {
      const int64_t now = nowUnix();
      auto sum = randomTransferChecksum();
      auto stored = persistTransferWrite(
          own(), id, "checksum",
          [&](const Context& c) { return queries_->UpdateTransferTaskChecksum(c, sum, now, id); }, opt_.persist);
      if (!stored) return;
      row->Checksum = sum;
      task.updatedAt = now;
    }
  }
  if (kind == TaskKind::kImport) {
    auto options = decodeImportTaskPayload(*opt_.secrets, row->LocalPath);
    if (!options) return failAtOnce(task, resolveTransferErrorMessage(kind, &options.error()));
    if (task.totalBytes < 1) {
      auto sctx = life_.ChildWithTimeout(opt_.import_size_timeout);
      auto size = fs_->ResolveImportSourceSize(sctx, *options);
      sctx.Cancel();
      if (!size) return failAtOnce(task, resolveTransferErrorMessage(kind, &size.error()));
      if (*size > 0) {
        const int64_t now = nowUnix();
        if (!store_.WriteTotals(own(), {*size, now, id})) return;
        task.totalBytes = *size;
        task.updatedAt = now;
        store_.Emit(task);
        updateParentProgress(task);
      }
    }
  }

  auto run = life_.Child();
  const uint64_t token = runs_.Register(id, run.Canceller());
  if (!runs_.Claim(id, token)) {
    (void)runs_.End(id, token);
    return;
  }
  auto claimed = store_.Transition(own(), task, TaskStatus::kQueued, TaskStatus::kRunning, "");
  if (!claimed || !*claimed) {
    (void)runs_.End(id, token);
    return;
  }
  updateParentProgress(task);
  runClaimed(std::move(task), *row, token, run.ctx());
}

void TransferService::runClaimed(TransferTask task, const db::TransferTask& row, uint64_t token, Context runCtx) {
  const int64_t id = task.id;
  ProgressReporter reporter(this, &task);
  Result<void> result = Ok();
  if (runCtx.Done()) {
    result = Fail(Error::Cancelled());
  } else if (task.kind == TaskKind::kDownload) {
    result = fs_->DownloadFile(runCtx, task.domain, task.line, task.remotePath, task.localPath, task.scopeType,
                               task.groupId, &reporter);
  } else if (task.kind == TaskKind::kUpload) {
    result = fs_->UploadFileWithChecksum(
        runCtx, task.domain, task.line, std::string(strings::BlankAsEmpty(row.LocalPath)), task.remotePath,
        task.scopeType, task.groupId, std::string(strings::TrimSpace(row.Checksum)), &reporter);
  } else {
    auto options = decodeImportTaskPayload(*opt_.secrets, row.LocalPath);
    result = options ? fs_->ImportFromSourceWithProgress(runCtx, task.domain, task.line, task.remotePath,
                                                         task.scopeType, task.groupId, *options, &reporter)
                     : Fail(options.error());
  }

  if (!result && runCtx.Done()) {
    if (stopping_) {
      (void)runs_.End(id, token);
      return;
    }
    speed_.ForgetFile(id);
    const std::string reason = runs_.End(id, token);
    const bool canceled = reason == statusText(TaskStatus::kCanceled);
    const TaskStatus status = canceled ? TaskStatus::kCanceled : TaskStatus::kPaused;
    const std::string text = canceled ? "已取消" : "";
    bool changed = false;
    {
      auto turn = store_.TakeTurn(id);
      const int64_t now = nowUnix();
      auto wrote = store_.WriteProgressIf(own(), {task.transferredBytes, 0, columnText(status), text, now, id},
                                          TaskStatus::kRunning);
      if (!wrote) return;
      changed = *wrote;
      auto stored = changed ? Result<db::TransferTask>(Fail(Error::NoRows())) : queries_->GetTransferTask(own(), id);
      if (changed || (!stored && stored.error().Is(ErrorKind::kNoRows))) {
        // Written now, or the row is gone (a cancel deleted it): the run's
        // own end is the task's last word.
        if (!changed && runs_.TakeDiscard(id)) discardPartial(task);
        task.speedBps = 0;
        task.status = status;
        task.errorMsg = text;
        task.updatedAt = now;
        store_.Emit(task);
      } else if (stored && store_.IsCurrentUser(stored->UserID)) {
        // Changed beneath the run (resumed meanwhile): show what is stored.
        store_.Emit(store_.FromRow(*stored));
      }
    }
    if (changed) updateParentProgress(task);
    if (changed && reason == kReasonSignedOut && store_.IsCurrentUser(task.userID)) {
      // The owner signed in again while the run was stopping.
      auto requeued = store_.Transition(own(), task, status, TaskStatus::kQueued, "");
      if (requeued && *requeued) enqueue(id);
      return;
    }
    if (!changed) {
      auto stored = queries_->GetTransferTask(own(), id);
      if (stored && parseStatus(stored->Status) == TaskStatus::kQueued) enqueue(id);
    }
    return;
  }

  Outcome outcome = Outcome::kCompleted;
  if (!result) outcome = task.retryCount < task.maxRetries ? Outcome::kRetry : Outcome::kFailed;
  finishRun(task, outcome, result ? nullptr : &result.error(), token);
}

void TransferService::finishRun(TransferTask& task, Outcome outcome, const Error* err, uint64_t token) {
  const int64_t id = task.id;
  speed_.ForgetFile(id);
  if (outcome == Outcome::kCompleted && task.kind == TaskKind::kImport && task.totalBytes < 1 &&
      task.transferredBytes > 0) {
    if (!store_.WriteTotals(runEnd(), {task.transferredBytes, nowUnix(), id})) {
      (void)runs_.End(id, token);
      return;
    }
    task.totalBytes = task.transferredBytes;
  }
  const std::string message = resolveTransferErrorMessage(task.kind, err);
  bool changed = false;
  bool gone = false;  // a cancel or clear deleted the row while the run went on
  std::optional<db::TransferTask> stored;
  {
    auto turn = store_.TakeTurn(id);
    const int64_t now = nowUnix();
    Result<bool> wrote = false;
    TaskStatus status = TaskStatus::kQueued;
    std::string text;
    int64_t bytes = task.transferredBytes;
    int64_t retries = task.retryCount;
    if (outcome == Outcome::kRetry) {
      status = TaskStatus::kQueued;
      retries = task.retryCount + 1;
      text = message + "，自动重试 " + std::to_string(retries) + "/" + std::to_string(task.maxRetries);
      if (task.kind != TaskKind::kDownload) bytes = 0;
      wrote =
          store_.WriteRetryIf(runEnd(), {retries, columnText(status), 0, bytes, text, now, id}, TaskStatus::kRunning);
    } else {
      status = outcome == Outcome::kCompleted ? TaskStatus::kCompleted : TaskStatus::kFailed;
      text = outcome == Outcome::kCompleted ? "" : message;
      wrote = store_.WriteProgressIf(runEnd(), {bytes, 0, columnText(status), text, now, id}, TaskStatus::kRunning);
    }
    if (!wrote) {
      (void)runs_.End(id, token);
      return;
    }
    changed = *wrote;
    if (!changed) {
      auto row = queries_->GetTransferTask(runEnd(), id);
      if (row) {
        stored = std::move(*row);
      } else {
        gone = row.error().Is(ErrorKind::kNoRows);
      }
    }
    if (changed || gone) {
      // Written now, or the row is gone: the run's own end is the task's
      // last word, as the events of a cleared running task must show.
      task.retryCount = retries;
      task.status = status;
      task.speedBps = 0;
      task.transferredBytes = bytes;
      task.errorMsg = text;
      task.updatedAt = now;
      store_.Emit(task);
    } else if (stored && store_.IsCurrentUser(stored->UserID)) {
      // Changed beneath the run (paused meanwhile): show what is stored.
      store_.Emit(store_.FromRow(*stored));
    }
  }
  // A pause that arrived while the run was ending is honoured here rather
  // than left to stop a later run.
  const std::string late = runs_.End(id, token);
  if (!changed) {
    if (stored && parseStatus(stored->Status) == TaskStatus::kQueued) enqueue(id);
    // Cleared while it ran, and it did not finish: nothing will resume it.
    const bool mine = runs_.TakeDiscard(id);
    if (mine && gone && outcome != Outcome::kCompleted) discardPartial(task);
    return;
  }
  if (late == statusText(TaskStatus::kPaused) && outcome != Outcome::kCompleted) {
    auto paused = store_.Transition(own(), task, task.status, TaskStatus::kPaused, "");
    if (paused && *paused) {
      updateParentProgress(task);
      return;
    }
  }
  updateParentProgress(task);
  if (outcome == Outcome::kRetry) enqueue(id);
}

// ---------------------------------------------------------------- start-up

int64_t TransferService::storedUpTo() {
  if (!queries_) return 0;
  auto id = queries_->MaxTransferTaskID(own());
  return id ? *id : std::numeric_limits<int64_t>::max();
}

void TransferService::resumePending(bool atStart, int64_t upTo) {
  if (!queries_) return;
  const std::string user = currentUserID();
  if (user.empty()) return;
  {
    auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
    store_.AssignUnowned(ctx, user);
    ctx.Cancel();
  }
  const bool resume = autoResumeEnabled();
  for (TaskKind kind : kTaskKinds) {
    if (resume) {
      resumePendingByKind(kind, user, atStart, upTo);
    } else {
      pausePendingByKind(kind, user, upTo);
    }
  }
}

void TransferService::resumePendingByKind(TaskKind kind, const std::string& user, bool atStart, int64_t upTo) {
  auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
  const int64_t now = nowUnix();
  const db::StatusChangeParams change{now, user, std::string(kindText(kind)), upTo};
  // At start no run is live: rows left "running" are reset with the paused
  // ones, in one statement.
  (void)queries_->RequeueStoredTransferTasks(ctx, change, atStart);
  if (!atStart) {
    if (auto running = queries_->ListRunningTransferTaskIDs(ctx, {user, std::string(kindText(kind))})) {
      // Only rows no worker holds: a run still going on ends by itself.
      for (int64_t id : *running) {
        if (hasLiveRun(id)) continue;
        auto row = queries_->GetTransferTask(ctx, id);
        if (!row) continue;
        (void)store_.WriteProgressIf(ctx,
                                    {row->TransferredBytes, 0, columnText(TaskStatus::kQueued), row->ErrorMsg, now, id},
                                    TaskStatus::kRunning);
      }
    }
  }
  resumeParentTasksByKind(ctx, kind, user);
  auto pending = queries_->ListPendingTransferTasks(ctx, {user, std::string(kindText(kind))});
  ctx.Cancel();
  if (!pending) return;
  for (int64_t id : *pending) enqueue(id);
}

void TransferService::resumeParentTasksByKind(const Context& ctx, TaskKind kind, const std::string& user) {
  auto folders = queries_->ListParentTransferTaskIDs(ctx, {user, std::string(kindText(kind))});
  if (!folders) return;
  for (int64_t id : *folders) {
    auto row = queries_->GetTransferTask(ctx, id);
    if (!row || !store_.IsCurrentUser(row->UserID)) continue;
    TransferTask folder = store_.FromRow(*row);
    // Only whether the folder has children matters here, not the rows.
    auto children = queries_->HasTransferSubtasks(ctx, row->UserID, id);
    if (!children) continue;
    if (*children) {
      if (isActive(folder.status)) {
        startParentExpansion(folder);
      } else {
        refreshParent(id);
      }
      continue;
    }
    if (!applyParentState(ctx, TaskStatus::kPreparing, folder)) continue;
    folder.status = TaskStatus::kPreparing;
    startParentExpansion(folder);
  }
}

void TransferService::pausePendingByKind(TaskKind kind, const std::string& user, int64_t upTo) {
  auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
  (void)queries_->PausePendingTransferTasks(ctx, {nowUnix(), user, std::string(kindText(kind)), upTo});
  ctx.Cancel();
}

}  // namespace zentora::transfer
