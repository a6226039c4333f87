/*
 * Holds the SQL for the settings and transfer task tables and maps rows to records. Each method
 * fills an Arg array in placeholder order and runs one statement through db_, which may be the
 * connection or an open transaction. Shared helpers collect rows or IDs, stream rows through a
 * reused record, or run a change and drop its result. Folders and their files share one table: a
 * child names its folder in parent_id, and a top-level task has NULL there. Methods that report a
 * row count or return IDs let the caller see which changes really took place.
 */
#include "internal/db/queries.h"

namespace zentora::db {
namespace {

// The order here is a contract with ReadTaskInto, which reads by position from 0 (id) to 21
// (updated_at). Adding or moving a column means renumbering there too. It is a macro so that the
// literals join into one SQL text at compile time.
#define ZENTORA_TASK_COLUMNS                                                                           \
  "id, parent_id, user_id, kind, name, remote_path, local_path, checksum, domain, line, scope_type, "  \
  "group_id, status, total_bytes, transferred_bytes, speed_bps, retry_count, max_retries, error_msg, " \
  "is_dir, created_at, updated_at"

// Reads the row into `t`, reusing the buffers of its strings.
void ReadTaskInto(const Row& r, TransferTask& t) {
  t.ID = r.Int(0);
  // Stays empty for a top-level task, whose parent_id is NULL; a plain Int read would turn that
  // NULL into 0.
  t.ParentID = r.NullableInt(1);
  r.TextInto(2, t.UserID);
  r.TextInto(3, t.Kind);
  r.TextInto(4, t.Name);
  r.TextInto(5, t.RemotePath);
  r.TextInto(6, t.LocalPath);
  r.TextInto(7, t.Checksum);
  t.Domain = r.Int(8);
  r.TextInto(9, t.Line);
  r.TextInto(10, t.ScopeType);
  t.GroupID = r.Int(11);
  r.TextInto(12, t.Status);
  t.TotalBytes = r.Int(13);
  t.TransferredBytes = r.Int(14);
  t.SpeedBps = r.Int(15);
  t.RetryCount = r.Int(16);
  t.MaxRetries = r.Int(17);
  r.TextInto(18, t.ErrorMsg);
  t.IsDir = r.Int(19);
  t.CreatedAt = r.Int(20);
  t.UpdatedAt = r.Int(21);
}

TransferTask ReadTask(const Row& r) {
  TransferTask t;
  ReadTaskInto(r, t);
  return t;
}

// Hands each row to `fn` through one reused record.
Result<void> EachTask(DBTX& db, const Context& ctx, std::string_view sql, std::span<const Arg> args,
                      const std::function<void(const TransferTask&)>& fn) {
  // The record is overwritten by the next row, so `fn` must copy whatever it wants to keep. When
  // `db` is the Database itself, the connection is held while `fn` runs: a further query on it
  // from inside `fn` would wait for this one until its context ends.
  TransferTask t;
  return db.Query(ctx, sql, args, [&](const Row& r) -> Result<void> {
    ReadTaskInto(r, t);
    fn(t);
    return Ok();
  });
}

// Collects full copies, so the connection is free again by the time the caller walks the list. A
// failure midway returns the error and drops the rows read so far; no match gives an empty list.
Result<std::vector<TransferTask>> ListTasks(DBTX& db, const Context& ctx, std::string_view sql,
                                            std::span<const Arg> args) {
  std::vector<TransferTask> out;
  TRY(db.Query(ctx, sql, args, [&](const Row& r) -> Result<void> {
    out.push_back(ReadTask(r));
    return Ok();
  }));
  return out;
}

// Reads column 0 only, so the ID must come first in the result. It serves UPDATE ... RETURNING id
// as well as SELECT, because both deliver their rows through Query.
Result<std::vector<int64_t>> ListIDs(DBTX& db, const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  std::vector<int64_t> out;
  TRY(db.Query(ctx, sql, args, [&](const Row& r) -> Result<void> {
    out.push_back(r.Int(0));
    return Ok();
  }));
  return out;
}

// Drops the affected-row count: a change that matches no row still succeeds. Callers that must
// know whether a row changed use Exec directly and return rows_affected.
Result<void> Run(DBTX& db, const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  TRY(db.Exec(ctx, sql, args));
  return Ok();
}

}  // namespace

// The statement has no ORDER BY, so callers must not rely on the order of the settings.
Result<std::vector<ListAppSettingsRow>> Queries::ListAppSettings(const Context& ctx) const {
  std::vector<ListAppSettingsRow> out;
  TRY(db_->Query(ctx, "SELECT key, value FROM app_settings", {}, [&](const Row& r) -> Result<void> {
    out.push_back({r.Text(0), r.Text(1)});
    return Ok();
  }));
  return out;
}

// A key that isn't stored comes back as the NoRows failure, which lets the caller tell an unset
// value from a stored empty one.
Result<std::string> Queries::GetAppSetting(const Context& ctx, const std::string& key) const {
  std::string value;
  // The array must live until the call returns, because text arguments are bound without SQLite
  // copying them. The same holds for the args arrays in the other methods.
  const Arg args[] = {key};
  TRY(db_->QueryRow(ctx, "SELECT value FROM app_settings WHERE key = ?", args, [&](const Row& r) -> Result<void> {
    value = r.Text(0);
    return Ok();
  }));
  return value;
}

// The key is the primary key, so a second write to it updates the existing row. `excluded` stands
// for the values this INSERT tried to add, which saves binding them twice.
Result<void> Queries::UpsertAppSetting(const Context& ctx, const UpsertAppSettingParams& p) const {
  const Arg args[] = {p.Key, p.Value, p.UpdatedAt};
  return Run(*db_, ctx,
             "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
             args);
}

Result<void> Queries::ClearAppSetting(const Context& ctx, const std::string& key) const {
  const Arg args[] = {key};
  return Run(*db_, ctx, "DELETE FROM app_settings WHERE key = ?", args);
}

// The 21 arguments must follow the column list of the INSERT exactly. Many neighbours share a
// type, so a swapped pair would be stored without any error. The id is left out because SQLite
// assigns it.
Result<int64_t> Queries::CreateTransferTask(const Context& ctx, const CreateTransferTaskParams& p) const {
  const Arg args[] = {NullableInt(p.ParentID),
                      p.UserID,
                      p.Kind,
                      p.Name,
                      p.RemotePath,
                      p.LocalPath,
                      p.Checksum,
                      p.Domain,
                      p.Line,
                      p.ScopeType,
                      p.GroupID,
                      p.Status,
                      p.TotalBytes,
                      p.TransferredBytes,
                      p.SpeedBps,
                      p.RetryCount,
                      p.MaxRetries,
                      p.ErrorMsg,
                      p.IsDir,
                      p.CreatedAt,
                      p.UpdatedAt};
  auto res = TRY(db_->Exec(ctx,
                           "INSERT INTO transfer_tasks (parent_id, user_id, kind, name, remote_path, local_path, "
                           "checksum, domain, line, scope_type, group_id, status, total_bytes, transferred_bytes, "
                           "speed_bps, retry_count, max_retries, error_msg, is_dir, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           args));
  // Read while the connection was still held for the INSERT, so an insert from another thread
  // can't slip its own ID in here.
  return res.last_insert_id;
}

// Looks up by ID alone, with no check of the owning user; an unknown ID gives the NoRows failure.
Result<TransferTask> Queries::GetTransferTask(const Context& ctx, int64_t id) const {
  TransferTask t;
  const Arg args[] = {id};
  TRY(db_->QueryRow(ctx, "SELECT " ZENTORA_TASK_COLUMNS " FROM transfer_tasks WHERE id = ?", args,
                    [&](const Row& r) -> Result<void> {
                      t = ReadTask(r);
                      return Ok();
                    }));
  return t;
}

// Returns top-level tasks only, newest first. Tasks created at the same timestamp are ordered by
// id, which keeps the list stable between calls.
Result<std::vector<TransferTask>> Queries::ListTransferTasksByKind(const Context& ctx,
                                                                   const ListTransferTasksByKindParams& p) const {
  const Arg args[] = {p.UserID, p.Kind};
  return ListTasks(*db_, ctx,
                   "SELECT " ZENTORA_TASK_COLUMNS
                   " FROM transfer_tasks WHERE user_id = ? AND kind = ? AND parent_id IS NULL "
                   "ORDER BY created_at DESC, id DESC",
                   args);
}

// One text for both the collecting and the streaming variant, so they agree on filter and order
// and share one cached prepared statement, since the cache is keyed by SQL text.
constexpr std::string_view kListSubtasksSQL = "SELECT " ZENTORA_TASK_COLUMNS
                                              " FROM transfer_tasks WHERE user_id = ? AND parent_id = ? "
                                              "ORDER BY created_at ASC, id ASC";

Result<std::vector<TransferTask>> Queries::ListTransferSubtasks(const Context& ctx,
                                                                const ListTransferSubtasksParams& p) const {
  // An absent ParentID is bound as NULL, and `parent_id = NULL` is never true in SQL. The result
  // is then empty; it does not fall back to the top-level tasks.
  const Arg args[] = {p.UserID, NullableInt(p.ParentID)};
  return ListTasks(*db_, ctx, kListSubtasksSQL, args);
}

// Suits large folders: one record is held at a time where ListTransferSubtasks would hold them
// all. The reference passed to `fn` is valid only during that call.
Result<void> Queries::EachTransferSubtask(const Context& ctx, const ListTransferSubtasksParams& p,
                                          const std::function<void(const TransferTask&)>& fn) const {
  const Arg args[] = {p.UserID, NullableInt(p.ParentID)};
  return EachTask(*db_, ctx, kListSubtasksSQL, args, fn);
}

Result<void> Queries::EachTransferSubtaskTally(const Context& ctx, const ListTransferSubtasksParams& p,
                                               const std::function<void(const SubtaskTallyRow&)>& fn) const {
  const Arg args[] = {p.UserID, NullableInt(p.ParentID)};
  // Reused for each row like the record in EachTask, so `fn` must copy what it keeps.
  SubtaskTallyRow t;
  // Fetches seven columns with positions of their own, unrelated to ZENTORA_TASK_COLUMNS. The CASE
  // gives an empty local path for anything but uploads, so an empty LocalPath here doesn't mean
  // that the stored one is empty.
  return db_->Query(ctx,
                    "SELECT id, kind, remote_path, CASE WHEN kind = 'upload' THEN local_path ELSE '' END, status, "
                    "total_bytes, transferred_bytes FROM transfer_tasks WHERE user_id = ? AND parent_id = ? "
                    "ORDER BY created_at ASC, id ASC",
                    args, [&](const Row& r) -> Result<void> {
                      t.ID = r.Int(0);
                      r.TextInto(1, t.Kind);
                      r.TextInto(2, t.RemotePath);
                      r.TextInto(3, t.LocalPath);
                      r.TextInto(4, t.Status);
                      t.TotalBytes = r.Int(5);
                      t.TransferredBytes = r.Int(6);
                      fn(t);
                      return Ok();
                    });
}

// Finds top-level folders that are not finished. Paused ones are included, unlike in
// CountActiveTransferTasks.
Result<std::vector<int64_t>> Queries::ListParentTransferTaskIDs(const Context& ctx,
                                                                const ListParentTransferTaskIDsParams& p) const {
  const Arg args[] = {p.UserID, p.Kind};
  return ListIDs(*db_, ctx,
                 "SELECT id FROM transfer_tasks WHERE user_id = ? AND kind = ? AND parent_id IS NULL "
                 "AND is_dir = 1 AND status IN ('preparing', 'queued', 'running', 'paused') "
                 "ORDER BY created_at ASC, id ASC",
                 args);
}

// Has no parent filter, so single files and files inside folders come back in one list, oldest
// first. Folder rows are left out by is_dir = 0.
Result<std::vector<int64_t>> Queries::ListPendingTransferTasks(const Context& ctx,
                                                               const ListPendingTransferTasksParams& p) const {
  const Arg args[] = {p.UserID, p.Kind};
  return ListIDs(*db_, ctx,
                 "SELECT id FROM transfer_tasks WHERE user_id = ? AND kind = ? AND is_dir = 0 "
                 "AND status IN ('queued', 'running') ORDER BY created_at ASC, id ASC",
                 args);
}

Result<std::vector<int64_t>> Queries::ListRunningTransferTaskIDs(const Context& ctx,
                                                                 const ListRunningTransferTaskIDsParams& p) const {
  const Arg args[] = {p.UserID, p.Kind};
  return ListIDs(*db_, ctx,
                 "SELECT id FROM transfer_tasks WHERE user_id = ? AND kind = ? AND is_dir = 0 "
                 "AND status = 'running' ORDER BY created_at ASC, id ASC",
                 args);
}

// MAX over an empty table is NULL, which COALESCE turns into 0. An aggregate without GROUP BY
// yields one row in either case, so an empty table doesn't cause the NoRows failure.
Result<int64_t> Queries::MaxTransferTaskID(const Context& ctx) const {
  int64_t id = 0;
  TRY(db_->QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM transfer_tasks", {}, [&](const Row& r) -> Result<void> {
    id = r.Int(0);
    return Ok();
  }));
  return id;
}

// A folder counts once however many children it has, because only rows without a parent are
// counted. Paused tasks are not active here.
Result<int64_t> Queries::CountActiveTransferTasks(const Context& ctx, const std::string& user_id) const {
  int64_t count = 0;
  const Arg args[] = {user_id};
  TRY(db_->QueryRow(ctx,
                    "SELECT COUNT(*) FROM transfer_tasks WHERE user_id = ? AND parent_id IS NULL "
                    "AND status IN ('queued', 'preparing', 'running')",
                    args, [&](const Row& r) -> Result<void> {
                      count = r.Int(0);
                      return Ok();
                    }));
  return count;
}

// The ID bound spares tasks created later: with UpToID 40, a queued task 41 stays queued. Folders
// and children are both affected, as nothing filters on the parent.
Result<void> Queries::PausePendingTransferTasks(const Context& ctx, const PausePendingTransferTasksParams& p) const {
  // UpdatedAt comes first because its placeholder stands in the SET clause, ahead of those in
  // WHERE.
  const Arg args[] = {p.UpdatedAt, p.UserID, p.Kind, p.UpToID};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET status = 'paused', speed_bps = 0, updated_at = ? "
             "WHERE user_id = ? AND kind = ? AND status IN ('preparing', 'queued', 'running') AND id <= ?",
             args);
}

// Only the status, speed and timestamp change, so transferred_bytes, retry_count and error_msg
// keep their stored values. Failed tasks are not picked up.
Result<void> Queries::ResetPausedTransferTasks(const Context& ctx, const ResetPausedTransferTasksParams& p) const {
  const Arg args[] = {p.UpdatedAt, p.UserID, p.Kind, p.UpToID};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, updated_at = ? "
             "WHERE user_id = ? AND kind = ? AND status = 'paused' AND id <= ?",
             args);
}

// Same change as ResetPausedTransferTasks, but for rows still marked running; paused ones stay
// paused.
Result<void> Queries::ResetRunningTransferTasks(const Context& ctx, const ResetRunningTransferTasksParams& p) const {
  const Arg args[] = {p.UpdatedAt, p.UserID, p.Kind, p.UpToID};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, updated_at = ? "
             "WHERE user_id = ? AND kind = ? AND status = 'running' AND id <= ?",
             args);
}

Result<void> Queries::RequeueStoredTransferTasks(const Context& ctx, const StatusChangeParams& p,
                                                 bool with_running) const {
  // Without running tasks the second placeholder repeats 'paused', and IN ('paused', 'paused')
  // matches the same rows as a single value. This way both cases use one SQL text.
  const Arg args[] = {p.UpdatedAt, p.UserID, p.Kind, p.UpToID, std::string(with_running ? "running" : "paused")};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, updated_at = ? "
             "WHERE user_id = ? AND kind = ? AND id <= ? AND status IN ('paused', ?)",
             args);
}

// Overwrites the status whatever it is now, so a pause made in between would be lost. Use
// UpdateTransferTaskProgressIfStatus where another thread may change the task.
Result<void> Queries::UpdateTransferTaskProgress(const Context& ctx, const UpdateTransferTaskProgressParams& p) const {
  const Arg args[] = {p.TransferredBytes, p.SpeedBps, p.Status, p.ErrorMsg, p.UpdatedAt, p.ID};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET transferred_bytes = ?, speed_bps = ?, status = ?, error_msg = ?, "
             "updated_at = ? WHERE id = ?",
             args);
}

// Also unconditional; it stores the retry count together with the new status, so the two can't be
// seen out of step.
Result<void> Queries::UpdateTransferTaskRetry(const Context& ctx, const UpdateTransferTaskRetryParams& p) const {
  const Arg args[] = {p.RetryCount, p.Status, p.SpeedBps, p.TransferredBytes, p.ErrorMsg, p.UpdatedAt, p.ID};
  return Run(*db_, ctx,
             "UPDATE transfer_tasks SET retry_count = ?, status = ?, speed_bps = ?, transferred_bytes = ?, "
             "error_msg = ?, updated_at = ? WHERE id = ?",
             args);
}

Result<void> Queries::UpdateTransferTaskTotals(const Context& ctx, const UpdateTransferTaskTotalsParams& p) const {
  const Arg args[] = {p.TotalBytes, p.UpdatedAt, p.ID};
  return Run(*db_, ctx, "UPDATE transfer_tasks SET total_bytes = ?, updated_at = ? WHERE id = ?", args);
}

Result<void> Queries::UpdateTransferTaskChecksum(const Context& ctx, const std::string& checksum, int64_t updated_at,
                                                 int64_t id) const {
  const Arg args[] = {checksum, updated_at, id};
  return Run(*db_, ctx, "UPDATE transfer_tasks SET checksum = ?, updated_at = ? WHERE id = ?", args);
}

Result<void> Queries::UpdateTransferTaskLocalPath(const Context& ctx, const std::string& local_path, int64_t updated_at,
                                                  int64_t id) const {
  const Arg args[] = {local_path, updated_at, id};
  return Run(*db_, ctx, "UPDATE transfer_tasks SET local_path = ?, updated_at = ? WHERE id = ?", args);
}

// No filter on kind, status or parent narrows this: folders, children and finished tasks without
// an owner all go to the given user.
Result<void> Queries::AssignUnownedTransferTasksUserID(const Context& ctx, const std::string& user_id) const {
  const Arg args[] = {user_id};
  return Run(*db_, ctx, "UPDATE transfer_tasks SET user_id = ? WHERE user_id = ''", args);
}

// Removes this one row. The schema declares no foreign key, so children of a deleted folder would
// remain with a parent_id that leads nowhere.
Result<void> Queries::DeleteTransferTask(const Context& ctx, int64_t id) const {
  const Arg args[] = {id};
  return Run(*db_, ctx, "DELETE FROM transfer_tasks WHERE id = ?", args);
}

// The two IDs are independent: to remove folder 7 with its children, pass 7 as both ID and
// ParentID. Without a ParentID only the row itself goes. Just one level is covered, so rows below
// a child would stay.
Result<void> Queries::DeleteTransferTasksByParent(const Context& ctx,
                                                  const DeleteTransferTasksByParentParams& p) const {
  const Arg args[] = {p.ID, NullableInt(p.ParentID)};
  return Run(*db_, ctx, "DELETE FROM transfer_tasks WHERE id = ? OR parent_id = ?", args);
}

// An absent parent matches nothing, so it can't wipe the top-level tasks by accident. The folder's
// own row stays.
Result<void> Queries::DeleteTransferSubtasks(const Context& ctx, std::optional<int64_t> parent_id) const {
  const Arg args[] = {NullableInt(parent_id)};
  return Run(*db_, ctx, "DELETE FROM transfer_tasks WHERE parent_id = ?", args);
}

}  // namespace zentora::db

namespace zentora::db {

// The status test and the write are one statement, so no other change can fall between them. If
// the caller expects 'running' but the task has just been paused, the result is 0 and the pause
// stands; 1 means the write took place. 0 is also the answer for a deleted task.
Result<int64_t> Queries::UpdateTransferTaskProgressIfStatus(const Context& ctx,
                                                            const UpdateTransferTaskProgressParams& p,
                                                            const std::string& expected_status) const {
  const Arg args[] = {p.TransferredBytes, p.SpeedBps, p.Status, p.ErrorMsg, p.UpdatedAt, p.ID, expected_status};
  auto res = TRY(db_->Exec(ctx,
                           "UPDATE transfer_tasks SET transferred_bytes = ?, speed_bps = ?, status = ?, "
                           "error_msg = ?, updated_at = ? WHERE id = ? AND status = ?",
                           args));
  return res.rows_affected;
}

// The conditional form of UpdateTransferTaskRetry: a result of 0 means that nothing was written,
// not even the retry count.
Result<int64_t> Queries::UpdateTransferTaskRetryIfStatus(const Context& ctx, const UpdateTransferTaskRetryParams& p,
                                                         const std::string& expected_status) const {
  const Arg args[] = {p.RetryCount, p.Status,    p.SpeedBps, p.TransferredBytes,
                      p.ErrorMsg,   p.UpdatedAt, p.ID,       expected_status};
  auto res = TRY(db_->Exec(ctx,
                           "UPDATE transfer_tasks SET retry_count = ?, status = ?, speed_bps = ?, "
                           "transferred_bytes = ?, error_msg = ?, updated_at = ? WHERE id = ? AND status = ?",
                           args));
  return res.rows_affected;
}

// Paused and failed tasks count as unfinished too; only 'completed' and 'canceled' are left out.
// The count spans all users, since the same local path would clash whoever owns the task.
Result<int64_t> Queries::CountUnfinishedTransferTasksByLocalPath(const Context& ctx, const std::string& kind,
                                                                 const std::string& local_path) const {
  int64_t count = 0;
  auto read = [&](const Row& r) -> Result<void> {
    count = r.Int(0);
    return Ok();
  };
  if (kind == "download") {
    // Written with the kind in the text, so the partial index over the
    // downloads' local paths answers it.
    const Arg args[] = {local_path};
    TRY(db_->QueryRow(ctx,
                      "SELECT COUNT(*) FROM transfer_tasks WHERE kind = 'download' AND local_path = ? "
                      "AND status NOT IN ('completed', 'canceled')",
                      args, read));
    return count;
  }
  const Arg args[] = {kind, local_path};
  TRY(db_->QueryRow(ctx,
                    "SELECT COUNT(*) FROM transfer_tasks WHERE kind = ? AND local_path = ? "
                    "AND status NOT IN ('completed', 'canceled')",
                    args, read));
  return count;
}

// EXISTS stops at the first match and yields one row holding 0 or 1, so a folder without children
// gives false, not the NoRows failure.
Result<bool> Queries::HasTransferSubtasks(const Context& ctx, const std::string& user_id, int64_t parent_id) const {
  bool found = false;
  const Arg args[] = {user_id, parent_id};
  TRY(db_->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM transfer_tasks WHERE user_id = ? AND parent_id = ?)", args,
                    [&](const Row& r) -> Result<void> {
                      found = r.Int(0) != 0;
                      return Ok();
                    }));
  return found;
}

Result<std::vector<int64_t>> Queries::ListTransferSubtaskIDsByStatus(const Context& ctx, const std::string& user_id,
                                                                     int64_t parent_id,
                                                                     const std::string& status) const {
  const Arg args[] = {user_id, parent_id, status};
  return ListIDs(*db_, ctx,
                 "SELECT id FROM transfer_tasks WHERE user_id = ? AND parent_id = ? AND status = ? "
                 "ORDER BY created_at ASC, id ASC",
                 args);
}

// Running children are left alone, unlike in PausePendingTransferTasks, and are missing from the
// returned count. Failed ones become paused and lose their error text, so a later resume picks
// them up as well.
Result<int64_t> Queries::PauseTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p) const {
  const Arg args[] = {p.UpdatedAt, p.UserID, p.ParentID};
  auto res = TRY(db_->Exec(ctx,
                           "UPDATE transfer_tasks SET status = 'paused', speed_bps = 0, error_msg = '', "
                           "updated_at = ? WHERE user_id = ? AND parent_id = ? AND status IN ('queued', 'failed')",
                           args));
  return res.rows_affected;
}

// RETURNING gives exactly the rows this statement changed, which a separate SELECT before or after
// could not promise. SQLite sets no order for them, so sort the IDs if order matters.
Result<std::vector<int64_t>> Queries::ResumeTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p) const {
  const Arg args[] = {p.UpdatedAt, p.UserID, p.ParentID};
  return ListIDs(*db_, ctx,
                 "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, error_msg = '', updated_at = ? "
                 "WHERE user_id = ? AND parent_id = ? AND status = 'paused' RETURNING id",
                 args);
}

Result<std::vector<int64_t>> Queries::RetryTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p,
                                                            bool keep_bytes) const {
  // Arg has no bool alternative, so the flag travels as 1 or 0 for the CASE. For a failed child at
  // 300 of 1000 bytes, 1 keeps transferred_bytes at 300 and 0 restarts it from 0.
  const Arg args[] = {keep_bytes ? int64_t{1} : int64_t{0}, p.UpdatedAt, p.UserID, p.ParentID};
  return ListIDs(*db_, ctx,
                 "UPDATE transfer_tasks SET status = 'queued', retry_count = 0, speed_bps = 0, error_msg = '', "
                 "transferred_bytes = CASE WHEN ? THEN transferred_bytes ELSE 0 END, updated_at = ? "
                 "WHERE user_id = ? AND parent_id = ? AND status = 'failed' RETURNING id",
                 args);
}

// Every download child that is not completed is listed, whatever else its status, including
// canceled and still running ones. The order is unspecified.
Result<std::vector<SubtaskPartialRow>> Queries::ListTransferSubtaskPartials(const Context& ctx,
                                                                            const std::string& user_id,
                                                                            int64_t parent_id) const {
  std::vector<SubtaskPartialRow> out;
  const Arg args[] = {user_id, parent_id};
  TRY(db_->Query(ctx,
                 "SELECT id, local_path FROM transfer_tasks WHERE user_id = ? AND parent_id = ? "
                 "AND kind = 'download' AND status <> 'completed'",
                 args, [&](const Row& r) -> Result<void> {
                   out.push_back({r.Int(0), r.Text(1)});
                   return Ok();
                 }));
  return out;
}

}  // namespace zentora::db
