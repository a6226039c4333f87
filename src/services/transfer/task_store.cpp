/*
 * Reads and writes transfer task rows, and limits single-row reads and events to tasks of the
 * signed-in user. Writes run through persistTransferWrite under one policy, and the conditional
 * ones also tell whether a row changed. Transition joins the parts: it takes the ID's turn, writes
 * only if the row still has the expected status, then updates the caller's task and emits it.
 * Without a database, row reads and writes fail with the NotInitialised error.
 */
#include "services/transfer/task_store.h"

#include "base/strings.h"
#include "internal/appconfig/store.h"
#include "internal/apperr/apperr.h"
#include "internal/secret/secret.h"

namespace zentora::transfer {

namespace {

Error NotInitialised() { return Error::Text("transfer store not initialized"); }

// A guarded conditional write; whether it changed a row.
Result<bool> WriteCounted(const Context& ctx, int64_t id, std::string_view label, const PersistPolicy& policy,
                          const std::function<Result<int64_t>(const Context&)>& write) {
  int64_t changed = 0;
  TRY(persistTransferWrite(
      ctx, id, label,
      [&](const Context& c) -> Result<void> {
        // The count leaves through the captured variable because the callback returns no value. It
        // is assigned, not added, so if the callback runs again the last run's count stands.
        changed = TRY(write(c));
        return Ok();
      },
      policy));
  // No changed row is a normal false, not an error, so callers can tell a lost condition from a
  // failed write.
  return changed > 0;
}

}  // namespace

TaskStore::TaskStore(std::shared_ptr<db::Database> database, std::shared_ptr<appconfig::Store> config,
                     const Clock* clock, PersistPolicy persist, std::chrono::milliseconds rowTimeout,
                     std::function<void(const TransferEvent&)> emit, std::shared_ptr<secret::Manager> secrets)
    : db_(std::move(database)),
      config_(std::move(config)),
      clock_(clock),
      persist_(persist),
      row_timeout_(rowTimeout),
      emit_(std::move(emit)),
      secrets_(secret::OrDefault(std::move(secrets))) {
  // Tests the member, since the parameter has been moved from. Without a database queries_ stays
  // empty, which the other methods check before use.
  if (db_) queries_.emplace(*db_);
}

TaskStore::Turn::~Turn() {
  if (store_) store_->EndTurn(id_);
}

// Blocks while another holder has the same ID; different IDs don't wait for each other. A thread
// that already holds an ID's turn must not take it again, or it waits for itself forever.
TaskStore::Turn TaskStore::TakeTurn(int64_t id) {
  std::unique_lock lock(turns_mu_);
  turns_cv_.wait(lock, [&] { return !turns_.contains(id); });
  turns_.insert(id);
  return Turn(this, id);
}

void TaskStore::EndTurn(int64_t id) {
  {
    std::lock_guard lock(turns_mu_);
    turns_.erase(id);
  }
  // Waiters for all IDs share one condition variable, so waking just one could pick a thread
  // waiting for another ID and leave the right one asleep.
  turns_cv_.notify_all();
}

TransferTask TaskStore::FromRow(const db::TransferTask& row) const {
  TransferTask t;
  t.id = row.ID;
  // A missing parent becomes 0, and hasParent keeps it distinct from a stored 0.
  t.parentId = row.ParentID.value_or(0);
  t.hasParent = row.ParentID.has_value();
  // Rows hold only the texts this engine writes; a text it does not know
  // (a row from elsewhere) reads as a download that failed.
  t.kind = parseKind(row.Kind).value_or(TaskKind::kDownload);
  t.name = row.Name;
  t.remotePath = row.RemotePath;
  // Depends on kind being set above: an import's stored path goes through importPayloadDisplay
  // first, other kinds copy it as it is.
  t.localPath = t.kind == TaskKind::kImport ? importPayloadDisplay(*secrets_, row.LocalPath) : row.LocalPath;
  t.domain = row.Domain;
  t.line = row.Line;
  t.scopeType = row.ScopeType;
  t.groupId = row.GroupID;
  t.status = parseStatus(row.Status).value_or(TaskStatus::kFailed);
  t.totalBytes = row.TotalBytes;
  t.transferredBytes = row.TransferredBytes;
  t.speedBps = row.SpeedBps;
  t.retryCount = row.RetryCount;
  t.maxRetries = row.MaxRetries;
  t.errorMsg = row.ErrorMsg;
  t.isDir = row.IsDir != 0;
  t.createdAt = row.CreatedAt;
  t.updatedAt = row.UpdatedAt;
  t.userID = std::string(strings::TrimSpace(row.UserID));
  return t;
}

std::string TaskStore::CurrentUser() const {
  if (!config_) return "";
  auto v = config_->Get("auth.user_id");
  // A missing value and a blank one both come back as an empty string, which callers treat as
  // nobody signed in.
  return v ? std::string(strings::TrimSpace(*v)) : "";
}

Result<std::string> TaskStore::RequireCurrentUser() const {
  auto user = CurrentUser();
  if (user.empty()) return Fail(Error::Coded(apperr::kUnauthorized, "未登录，请重新登录"));
  return user;
}

bool TaskStore::IsCurrentUser(const std::string& owner) const {
  auto o = strings::TrimSpace(owner);
  // Without the empty check, a row with no owner would match when nobody is signed in, as both
  // sides would be empty.
  return !o.empty() && o == CurrentUser();
}

void TaskStore::AssignUnowned(const Context& ctx, const std::string& user) {
  auto u = std::string(strings::TrimSpace(user));
  // A blank user would leave the rows without a real owner. The update is best effort: its result
  // is dropped.
  if (u.empty() || !queries_) return;
  (void)queries_->AssignUnownedTransferTasksUserID(ctx, u);
}

Result<db::TransferTask> TaskStore::ReadOwnRow(const Context& ctx, int64_t id) {
  if (!queries_) return Fail(NotInitialised());
  auto rctx = ctx.ChildWithTimeout(row_timeout_);
  auto row = TRY(queries_->GetTransferTask(rctx, id));
  // Another user's row is answered with NoRows, so the caller isn't told that it exists.
  if (!IsCurrentUser(row.UserID)) return Fail(Error::NoRows());
  return row;
}

void TaskStore::Emit(const TransferTask& task) const {
  // Ownership is checked at the time of sending, so a task whose owner is no longer signed in
  // sends no event.
  if (!IsCurrentUser(task.userID)) return;
  emit_(TransferEvent{task.kind, task});
}

Result<void> TaskStore::WriteProgress(const Context& ctx, const db::UpdateTransferTaskProgressParams& p) {
  if (!queries_) return Fail(NotInitialised());
  // No expected status is passed here, unlike in WriteProgressIf, and the caller gets no word on
  // whether a row changed.
  return persistTransferWrite(
      ctx, p.ID, p.Status, [&](const Context& c) { return queries_->UpdateTransferTaskProgress(c, p); }, persist_);
}

Result<bool> TaskStore::WriteProgressIf(const Context& ctx, const db::UpdateTransferTaskProgressParams& p,
                                        TaskStatus expected) {
  if (!queries_) return Fail(NotInitialised());
  return WriteCounted(ctx, p.ID, p.Status, persist_, [&](const Context& c) {
    return queries_->UpdateTransferTaskProgressIfStatus(c, p, columnText(expected));
  });
}

Result<bool> TaskStore::WriteRetryIf(const Context& ctx, const db::UpdateTransferTaskRetryParams& p,
                                     TaskStatus expected) {
  if (!queries_) return Fail(NotInitialised());
  return WriteCounted(ctx, p.ID, p.Status, persist_, [&](const Context& c) {
    return queries_->UpdateTransferTaskRetryIfStatus(c, p, columnText(expected));
  });
}

Result<void> TaskStore::WriteTotals(const Context& ctx, const db::UpdateTransferTaskTotalsParams& p) {
  if (!queries_) return Fail(NotInitialised());
  return persistTransferWrite(
      ctx, p.ID, "totals", [&](const Context& c) { return queries_->UpdateTransferTaskTotals(c, p); }, persist_);
}

Result<bool> TaskStore::Transition(const Context& ctx, TransferTask& task, TaskStatus expected, TaskStatus status,
                                   const std::string& errorMsg) {
  // The turn is held until return, so it covers the event too, and events for one ID leave in the
  // order of their writes. The emit callback must not wait for a Transition of the same ID.
  auto turn = TakeTurn(task.id);
  const int64_t now = clock_->UnixSeconds();
  db::UpdateTransferTaskProgressParams p{task.transferredBytes, 0, columnText(status), errorMsg, now, task.id};
  const bool changed = TRY(WriteProgressIf(ctx, p, expected));
  // The task is changed only after the row was. On false or an error it keeps its old fields and
  // no event goes out.
  if (!changed) return false;
  task.speedBps = 0;
  task.status = status;
  task.errorMsg = errorMsg;
  task.updatedAt = now;
  Emit(task);
  return true;
}

}  // namespace zentora::transfer
