// Folder tasks. A folder task moves no bytes itself: it is expanded into
// child file tasks, and its status, totals, speed and message are derived
// from an in-memory aggregate of its children and its control mark. The
// child rows are the lasting truth; the aggregate is rebuilt from them when
// it is missing.
#include "internal/logger/logger.h"
#include "services/transfer/service.h"

namespace zentora::transfer {

namespace {

constexpr char kCanceledText[] = "已取消";

// A child that has not ended, whether waiting, running or paused, counts in neither group, so it
// keeps its folder open.
bool countsCompleted(TaskStatus s) { return s == TaskStatus::kCompleted; }
// A cancelled child counts as failed: with no control mark, a folder of three completed children
// and one cancelled one ends failed.
bool countsFailed(TaskStatus s) { return s == TaskStatus::kFailed || s == TaskStatus::kCanceled; }

}  // namespace

std::string parentFailureMessage(TaskKind kind) {
  if (kind == TaskKind::kUpload) return "部分文件上传失败";
  if (kind == TaskKind::kImport) return "部分文件导入失败";
  return "部分文件下载失败";
}

// An upload is known by its local path and the other kinds by their cloud path; the prefix keeps
// the two from matching. The local path is normalised as text only, without touching the disk, so
// "/a/./b" and "/a/b" give one key.
std::string parentChildKey(const TransferTask& child) {
  if (child.kind == TaskKind::kUpload) {
    return "local:" + std::filesystem::path(child.localPath).lexically_normal().string();
  }
  return "remote:" + normalizeFilePath(child.remotePath);
}

// The order of the tests is the rule: a control mark beats everything, then a walk still under
// way, then the counts. With no mark and 5 children, 3 completed and 1 failed give 4 < 5, so
// running; when the fifth completes, the one failure makes the folder failed.
DerivedParent deriveParentStatus(const ParentCounts& c) {
  if (c.mark == TaskStatus::kPaused) return {TaskStatus::kPaused, ""};
  if (c.mark == TaskStatus::kCanceled) return {TaskStatus::kCanceled, kCanceledText};
  if (c.mark == TaskStatus::kFailed) {
    // The failure of the latest expansion comes first, then the message the folder's record
    // already held, then the general text for its kind.
    std::string msg = c.errorMsg;
    if (msg.empty()) msg = c.metaErrorMsg;
    if (msg.empty()) msg = parentFailureMessage(c.kind);
    return {TaskStatus::kFailed, msg};
  }
  // This must come before the counts. If a walk has registered two children and both are done, the
  // counts alone would end the folder while more files are still to be found.
  if (c.expanding) return {TaskStatus::kPreparing, ""};
  // A folder whose walk found no files is complete, since no child will ever report for it.
  if (c.totalChildren == 0) return {TaskStatus::kCompleted, ""};
  if (c.completedCount + c.failedCount < c.totalChildren) return {TaskStatus::kRunning, ""};
  if (c.failedCount == 0) return {TaskStatus::kCompleted, ""};
  return {TaskStatus::kFailed, parentFailureMessage(c.kind)};
}

// ---------------------------------------------------------------- marks

void TransferService::setParentMeta(const TransferTask& folder) {
  if (folder.id == 0) return;
  // The task is captured by value because the posted work can run after the caller has returned.
  // An entry created here holds no children, so ensureParentAggregate still rebuilds it from the
  // rows.
  folders_.Post([this, folder] {
    std::lock_guard lock(mu_);
    parents_[folder.id].meta = folder;
  });
}

// Marks are kept apart from the aggregates, so one can be set for a folder that has no aggregate
// and it outlives the aggregate that writeDerivedParent drops.
void TransferService::setParentState(int64_t id, TaskStatus mark) {
  std::lock_guard lock(mu_);
  parent_state_[id] = mark;
}

void TransferService::clearParentState(int64_t id) {
  std::lock_guard lock(mu_);
  parent_state_.erase(id);
}

std::optional<TaskStatus> TransferService::getParentState(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = parent_state_.find(id);
  if (it == parent_state_.end()) return std::nullopt;
  return it->second;
}

// A folder without a mark compares as not cancelled. Walks ask this to know when to stop.
bool TransferService::isParentCanceled(int64_t id) { return getParentState(id) == TaskStatus::kCanceled; }

void TransferService::releaseParentReservation(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = parents_.find(id);
  // Only a reservation whose walk has not begun is undone. Once enumerating is set, the walk owns
  // the expanding flag and clears it at its end.
  if (it != parents_.end() && !it->second.enumerating) it->second.expanding = false;
}

void TransferService::clearParentAggregate(int64_t id, bool keepMark) {
  {
    std::lock_guard lock(mu_);
    parents_.erase(id);
    if (!keepMark) parent_state_.erase(id);
  }
  // The folder's throttle and speed entries go with it, so a long-lived
  // process does not keep one for every folder it ever saw.
  speed_.ForgetFolder(id);
  emit_gate_.Forget(id);
  folder_persist_gate_.Forget(id);
}

// Counts entries, not folders: one with both an aggregate and a mark adds two here.
size_t TransferService::parentEntries() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n += parents_.size() + parent_state_.size();
  }
  return n + speed_.Folders() + folder_persist_gate_.Size();
}

// ---------------------------------------------------------------- aggregate

void TransferService::ensureParentAggregate(int64_t id) {
  if (!queries_ || id == 0) return;
  // An entry can exist with nothing but its meta, as setParentMeta leaves it. Such an entry must
  // not pass for an aggregate, or the folder would derive as complete with zero children.
  auto isUsable = [](const ParentAggregate& a) {
    return a.expanding || a.totalChildren >= 1 || !a.childStatus.empty();
  };
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    if (it != parents_.end() && isUsable(it->second)) return;
  }
  const std::string user = currentUserID();
  if (user.empty()) return;
  ParentAggregate agg;
  {
    auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
    // Only the columns summed here and those of each child's key.
    TransferTask c;
    // The rows are read without mu_ held, into a local aggregate, so a slow query does not block
    // those who need the lock.
    auto listed = queries_->EachTransferSubtaskTally(ctx, {user, id}, [&](const db::SubtaskTallyRow& r) {
      // Read as fromRow reads a row's kind and status.
      c.kind = parseKind(r.Kind).value_or(TaskKind::kDownload);
      c.remotePath = r.RemotePath;
      c.localPath = r.LocalPath;
      // A status that cannot be parsed is taken as failed, so the child counts as ended and cannot
      // hold its folder at running.
      const TaskStatus status = parseStatus(r.Status).value_or(TaskStatus::kFailed);
      agg.totalChildren++;
      agg.totalBytes += r.TotalBytes;
      agg.transferred += r.TransferredBytes;
      agg.childProgress[r.ID] = r.TransferredBytes;
      agg.childStatus[r.ID] = status;
      agg.childKeys.insert(parentChildKey(c));
      if (countsCompleted(status)) agg.completedCount++;
      if (countsFailed(status)) agg.failedCount++;
    });
    ctx.Cancel();
    // A listing that failed may have summed only part of the children, so nothing of it is stored;
    // the callers then find no usable aggregate.
    if (!listed || agg.totalChildren == 0) return;
  }
  {
    auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
    auto row = queries_->GetTransferTask(ctx, id);
    ctx.Cancel();
    if (row) agg.meta = store_.FromRow(*row);
  }
  std::lock_guard lock(mu_);
  auto it = parents_.find(id);
  // The lock was free during the queries, so the entry is checked again. One that became usable
  // meanwhile is newer than the rows read here and is kept.
  if (it != parents_.end() && isUsable(it->second)) return;
  // When the folder's own row could not be read, the meta already in memory is carried over
  // instead of being lost with the replaced entry.
  if (it != parents_.end() && agg.meta.id == 0) agg.meta = it->second.meta;
  parents_[id] = std::move(agg);
}

// Changes memory only: no row is written and no event sent. The larger totals show with the next
// report or refresh.
void TransferService::registerParentChild(int64_t id, const TransferTask& child) {
  std::lock_guard lock(mu_);
  auto& a = parents_[id];
  a.totalChildren++;
  a.totalBytes += child.totalBytes;
  a.childProgress[child.id] = child.transferredBytes;
  a.childStatus[child.id] = child.status;
  a.childKeys.insert(parentChildKey(child));
}

// Moves the children recorded with one of the given statuses to another and corrects the counts in
// step. With 5 children, 3 completed and 2 failed, moving the failed ones to preparing leaves 3 +
// 0 < 5, so the folder derives running again. The child rows are not touched.
void TransferService::markChildrenInAggregate(int64_t id, std::initializer_list<TaskStatus> from, TaskStatus to) {
  std::lock_guard lock(mu_);
  auto it = parents_.find(id);
  if (it == parents_.end()) return;
  auto& a = it->second;
  for (auto& [child, status] : a.childStatus) {
    if (std::find(from.begin(), from.end(), status) == from.end()) continue;
    if (countsCompleted(status)) a.completedCount = std::max<int64_t>(0, a.completedCount - 1);
    if (countsFailed(status)) a.failedCount = std::max<int64_t>(0, a.failedCount - 1);
    if (countsCompleted(to)) a.completedCount++;
    if (countsFailed(to)) a.failedCount++;
    status = to;
  }
}

// Answers from memory alone: without an aggregate it says false, so the aggregate has to be in
// place before a walk relies on this to skip files it already has.
bool TransferService::parentChildExists(int64_t id, const std::string& key) {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = parents_.find(id);
  return it != parents_.end() && it->second.childKeys.contains(key);
}

// ---------------------------------------------------------------- derivation

void TransferService::writeDerivedParent(int64_t id, const ParentSnapshot& snap, TaskKind fallbackKind,
                                         bool throttled) {
  // An id of 0 means the folder's record was never loaded. The caller's kind then stands in, and
  // it decides the wording of a failure.
  const TaskKind kind = snap.meta.id == 0 ? fallbackKind : snap.meta.kind;
  auto d = deriveParentStatus(ParentCounts{snap.totalChildren, snap.completedCount, snap.failedCount, snap.expanding,
                                           snap.mark, snap.errorMsg, snap.meta.errorMsg, kind});
  int64_t speed = 0;
  if (d.status == TaskStatus::kRunning) {
    speed = smoothParentSpeed(id, snap.transferred);
  } else {
    speed_.ForgetFolder(id);
  }
  TransferTask rec;
  if (snap.meta.id != 0) {
    rec = snap.meta;
  } else {
    rec.id = id;
    rec.kind = kind;
  }
  rec.status = d.status;
  rec.totalBytes = snap.totalBytes;
  rec.transferredBytes = snap.transferred;
  rec.speedBps = speed;
  rec.errorMsg = d.message;
  rec.hasParent = false;
  rec.updatedAt = nowUnix();
  const bool live = d.status == TaskStatus::kRunning || d.status == TaskStatus::kPreparing;
  // Only a throttled update of a live folder may skip the row. A pause or an end is written at
  // once, since no later report may come to store it.
  if (!throttled || !live || folder_persist_gate_.Due(id)) {
    // A failed write returns before the event, so listeners are not told of a state the row does
    // not hold. The aggregate also stays, and a later update can try again.
    if (!store_.WriteProgress(
            own(), {rec.transferredBytes, rec.speedBps, columnText(rec.status), rec.errorMsg, rec.updatedAt, id})) {
      return;
    }
  }
  if (live) {
    emitProgress(rec);
    return;
  }
  store_.Emit(rec);
  // A paused folder goes on from its aggregate, and a walk still under way, even of a cancelled
  // folder, goes on adding children to it.
  if (snap.expanding || d.status == TaskStatus::kPaused) return;
  // A folder at its end lets its aggregate and throttles go; a later report
  // or expansion rebuilds the aggregate from the child rows.
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    // The flags are read again under the lock because the snapshot is a copy and an expansion may
    // have been reserved since. The control mark is left in place.
    if (it != parents_.end() && !it->second.expanding && !it->second.enumerating) parents_.erase(it);
  }
  speed_.ForgetFolder(id);
  emit_gate_.Forget(id);
  folder_persist_gate_.Forget(id);
}

void TransferService::updateParentProgress(const TransferTask& child) {
  if (!child.hasParent) return;
  // On the folder thread the report is applied directly, so its effect is in place when the call
  // returns.
  if (folders_.OnThread()) return applyChildReport(child);
  // The sender goes on at once; a child's report still queued is replaced
  // by its newer one.
  folders_.PostReport(child.id, [this, child] { applyChildReport(child); });
}

void TransferService::reportToFolder(const Context& ctx, const TransferTask& child) {
  if (!child.hasParent) return;
  updateParentProgress(child);
  // A control returns once its folder has taken the change in.
  (void)folders_.Drain(ctx);
}

void TransferService::applyChildReport(const TransferTask& child) {
  const int64_t id = child.parentId;
  // A finished folder has dropped its aggregate, so a late report, such as that of a retried
  // child, first needs it rebuilt.
  ensureParentAggregate(id);
  ParentSnapshot snap;
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    if (it == parents_.end()) return;
    auto& a = it->second;
    auto prev = a.childProgress.find(child.id);
    const int64_t before = prev == a.childProgress.end() ? 0 : prev->second;
    // Reports carry a child's running total, so only the difference is added: from 400 to 1000
    // adds 600. A child that starts over goes from 1000 to 0 and takes its 1000 off again; the sum
    // is held at zero or above.
    a.transferred = std::max<int64_t>(0, a.transferred + (child.transferredBytes - before));
    a.childProgress[child.id] = child.transferredBytes;
    auto& seen = a.childStatus[child.id];
    // Counts move only when the status changes, so a repeated "completed" report is not counted
    // twice.
    if (seen != child.status) {
      if (countsCompleted(seen)) a.completedCount = std::max<int64_t>(0, a.completedCount - 1);
      if (countsFailed(seen)) a.failedCount = std::max<int64_t>(0, a.failedCount - 1);
      if (countsCompleted(child.status)) a.completedCount++;
      if (countsFailed(child.status)) a.failedCount++;
      seen = child.status;
    }
    // The figures and the mark are copied under one lock, so they belong together; the database
    // write and the event then run without it.
    snap = {a.totalBytes, a.transferred, a.totalChildren, a.completedCount, a.failedCount,
            a.expanding,  a.meta,        a.errorMsg,      std::nullopt};
    auto m = parent_state_.find(id);
    if (m != parent_state_.end()) snap.mark = m->second;
  }
  if (snap.meta.id == 0) {
    if (auto row = queries_->GetTransferTask(own(), id)) {
      // The lock was released for the query, so the entry is looked up again, and a meta filled in
      // meanwhile is preferred to the row.
      std::lock_guard lock(mu_);
      auto it = parents_.find(id);
      if (it != parents_.end() && it->second.meta.id == 0) it->second.meta = store_.FromRow(*row);
      snap.meta = it != parents_.end() ? it->second.meta : store_.FromRow(*row);
    }
  }
  writeDerivedParent(id, snap, child.kind, true);
}

void TransferService::refreshParent(int64_t id) {
  (void)folders_.Call(life_, [&]() -> Result<void> {
    refreshParentOnAggregator(id);
    return Ok();
  });
}

// Derives the folder again without a child's report, after a change to its flags or counts. It
// does not rebuild a missing aggregate: without one it does nothing. The row write is not
// throttled.
void TransferService::refreshParentOnAggregator(int64_t id) {
  ParentSnapshot snap;
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(id);
    if (it == parents_.end()) return;
    const auto& a = it->second;
    snap = {a.totalBytes, a.transferred, a.totalChildren, a.completedCount, a.failedCount,
            a.expanding,  a.meta,        a.errorMsg,      std::nullopt};
    auto m = parent_state_.find(id);
    if (m != parent_state_.end()) snap.mark = m->second;
  }
  writeDerivedParent(id, snap, TaskKind::kDownload, false);
}

// ---------------------------------------------------------------- ends

void TransferService::logParentExpandFailure(const Error& err, const std::string& message,
                                             const db::TransferTask& row) {
  if (!logger::Default()) return;
  json::Value fields{{"parentId", row.ID},         {"kind", row.Kind},
                     {"name", row.Name},           {"scopeType", row.ScopeType},
                     {"groupId", row.GroupID},     {"domain", row.Domain},
                     {"line", row.Line},           {"remotePath", row.RemotePath},
                     {"localPath", row.LocalPath}, {"error", err.Text()},
                     {"resolvedErrorMsg", message}};
  // The code and its message are added only when the error carries them; the raw error text and
  // the message shown for the folder are logged in either case.
  if (auto coded = err.AsCoded()) {
    fields["appErrorCode"] = coded->code;
    fields["appErrorMessage"] = coded->message;
  }
  logger::Error("transfer_parent_expand_failed", fields);
}

void TransferService::failParent(const Error& err, TransferTask& folder) {
  (void)folders_.Call(life_, [&]() -> Result<void> {
    failParentOnAggregator(err, folder);
    return Ok();
  });
}

void TransferService::failParentOnAggregator(const Error& err, TransferTask& folder) {
  auto row = queries_->GetTransferTask(own(), folder.id);
  // A folder whose row is gone was cleared meanwhile, so its memory goes too. On another read
  // error the failure is still recorded, only without the log entry, which needs the row.
  if (!row && row.error().Is(ErrorKind::kNoRows)) {
    clearParentAggregate(folder.id, false);
    return;
  }
  const std::string message = resolveTransferErrorMessage(folder.kind, &err);
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(folder.id);
    if (it != parents_.end()) {
      it->second.expanding = false;
      // With this flag left set, beginParentExpansionOnAggregator would refuse to walk the folder
      // again.
      it->second.enumerating = false;
      it->second.errorMsg = message;
    }
    // The mark is set even without an aggregate. It keeps children that still report from deriving
    // the folder as running or completed; the next expansion removes it.
    parent_state_[folder.id] = TaskStatus::kFailed;
  }
  if (row) logParentExpandFailure(err, message, *row);
  const int64_t now = nowUnix();
  // The caller's task is changed only after the row is stored, so the two agree when the write
  // fails. The bytes already moved are kept and the speed is zero.
  if (!store_.WriteProgress(own(),
                            {folder.transferredBytes, 0, columnText(TaskStatus::kFailed), message, now, folder.id})) {
    return;
  }
  folder.status = TaskStatus::kFailed;
  folder.speedBps = 0;
  folder.errorMsg = message;
  folder.updatedAt = now;
  speed_.ForgetFolder(folder.id);
  store_.Emit(folder);
}

void TransferService::markParentCanceled(TransferTask& folder) {
  (void)folders_.Call(life_, [&]() -> Result<void> {
    markParentCanceledOnAggregator(folder);
    return Ok();
  });
}

void TransferService::markParentCanceledOnAggregator(TransferTask& folder) {
  auto row = queries_->GetTransferTask(own(), folder.id);
  if (!row) {
    clearParentAggregate(folder.id, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(folder.id);
    if (it != parents_.end()) {
      // The walk is over, so both flags are cleared and the folder can be expanded again.
      it->second.expanding = false;
      it->second.enumerating = false;
    }
    parent_state_.erase(folder.id);
  }
  const int64_t now = nowUnix();
  if (!store_.WriteProgress(
          own(), {folder.transferredBytes, 0, columnText(TaskStatus::kCanceled), kCanceledText, now, folder.id})) {
    return;
  }
  folder.status = TaskStatus::kCanceled;
  folder.speedBps = 0;
  folder.errorMsg = kCanceledText;
  folder.updatedAt = now;
  speed_.ForgetFolder(folder.id);
  store_.Emit(folder);
}

// ---------------------------------------------------------------- state writes

Result<void> TransferService::applyParentState(const Context& ctx, TaskStatus target, TransferTask& folder) {
  // Runs on the folder thread, so the write takes its turn with the children's reports instead of
  // racing them.
  return folders_.Call(ctx, [&] { return applyParentStateOnAggregator(ctx, target, folder); });
}

Result<void> TransferService::applyParentStateOnAggregator(const Context& ctx, TaskStatus target,
                                                           TransferTask& folder) {
  // Only these two states are set directly. For another target it returns Ok with nothing written,
  // as running and the end states come from derivation or from the fail and cancel paths.
  if (target != TaskStatus::kPaused && target != TaskStatus::kPreparing) return Ok();
  speed_.ForgetFolder(folder.id);
  const int64_t now = nowUnix();
  // The empty text clears an earlier failure from the row. The control mark is not set here:
  // without a paused mark, the next child report would derive the folder's state from its children
  // again.
  TRY(store_.WriteProgress(ctx, {folder.transferredBytes, 0, columnText(target), "", now, folder.id}));
  folder.speedBps = 0;
  folder.status = target;
  folder.errorMsg.clear();
  folder.updatedAt = now;
  store_.Emit(folder);
  return Ok();
}

}  // namespace zentora::transfer
