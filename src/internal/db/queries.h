// Typed queries over the settings table and the transfer-task table. A
// Queries runs on the connection or, made by WithTx, inside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/db/db.h"

namespace zentora::db {

// One row of transfer_tasks, in column order.
struct TransferTask {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string UserID;
  std::string Kind;
  std::string Name;
  std::string RemotePath;
  std::string LocalPath;
  std::string Checksum;
  int64_t Domain = 0;
  std::string Line;
  std::string ScopeType;
  int64_t GroupID = 0;
  std::string Status;
  int64_t TotalBytes = 0;
  int64_t TransferredBytes = 0;
  int64_t SpeedBps = 0;
  int64_t RetryCount = 0;
  int64_t MaxRetries = 0;
  std::string ErrorMsg;
  int64_t IsDir = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct ListAppSettingsRow {
  std::string Key;
  std::string Value;
};

struct UpsertAppSettingParams {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;
};

struct CreateTransferTaskParams {
  std::optional<int64_t> ParentID;
  std::string UserID;
  std::string Kind;
  std::string Name;
  std::string RemotePath;
  std::string LocalPath;
  std::string Checksum;
  int64_t Domain = 0;
  std::string Line;
  std::string ScopeType;
  int64_t GroupID = 0;
  std::string Status;
  int64_t TotalBytes = 0;
  int64_t TransferredBytes = 0;
  int64_t SpeedBps = 0;
  int64_t RetryCount = 0;
  int64_t MaxRetries = 0;
  std::string ErrorMsg;
  int64_t IsDir = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// A user and a task kind: the filter of several list and bulk-update queries.
struct UserKindParams {
  std::string UserID;
  std::string Kind;
};
using ListTransferTasksByKindParams = UserKindParams;
using ListParentTransferTaskIDsParams = UserKindParams;
using ListPendingTransferTasksParams = UserKindParams;
using ListRunningTransferTaskIDsParams = UserKindParams;

struct ListTransferSubtasksParams {
  std::string UserID;
  std::optional<int64_t> ParentID;
};

// A bulk status change of one user's tasks of one kind.
struct StatusChangeParams {
  int64_t UpdatedAt = 0;
  std::string UserID;
  std::string Kind;
  // Only rows stored up to this ID change: a pass over the rows an earlier
  // session left leaves alone what the user has queued since.
  int64_t UpToID = std::numeric_limits<int64_t>::max();
};
using PausePendingTransferTasksParams = StatusChangeParams;
using ResetPausedTransferTasksParams = StatusChangeParams;
using ResetRunningTransferTasksParams = StatusChangeParams;

struct UpdateTransferTaskProgressParams {
  int64_t TransferredBytes = 0;
  int64_t SpeedBps = 0;
  std::string Status;
  std::string ErrorMsg;
  int64_t UpdatedAt = 0;
  int64_t ID = 0;
};

struct UpdateTransferTaskRetryParams {
  int64_t RetryCount = 0;
  std::string Status;
  int64_t SpeedBps = 0;
  int64_t TransferredBytes = 0;
  std::string ErrorMsg;
  int64_t UpdatedAt = 0;
  int64_t ID = 0;
};

struct UpdateTransferTaskTotalsParams {
  int64_t TotalBytes = 0;
  int64_t UpdatedAt = 0;
  int64_t ID = 0;
};

struct DeleteTransferTasksByParentParams {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
};

// The children of one folder task of one user, changed together.
struct SubtaskChangeParams {
  int64_t UpdatedAt = 0;
  std::string UserID;
  int64_t ParentID = 0;
};

// What a folder's aggregate keeps of one child: the columns it sums and
// those of the child's identity key. `LocalPath` is read for uploads only
// (their key); other kinds leave it empty, so an import's stored payload is
// never read for it.
struct SubtaskTallyRow {
  int64_t ID = 0;
  std::string Kind;
  std::string RemotePath;
  std::string LocalPath;
  std::string Status;
  int64_t TotalBytes = 0;
  int64_t TransferredBytes = 0;
};

// A child that may have left a partial local file behind.
struct SubtaskPartialRow {
  int64_t ID = 0;
  std::string LocalPath;
};

// The typed queries. Thread-safe as far as the DBTX they run on is.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  // A Queries over the transaction; this one is left unchanged.
  Queries WithTx(Tx& tx) const { return Queries(tx); }

  Result<std::vector<ListAppSettingsRow>> ListAppSettings(const Context& ctx) const;
  Result<std::string> GetAppSetting(const Context& ctx, const std::string& key) const;
  Result<void> UpsertAppSetting(const Context& ctx, const UpsertAppSettingParams& p) const;
  Result<void> ClearAppSetting(const Context& ctx, const std::string& key) const;

  Result<int64_t> CreateTransferTask(const Context& ctx, const CreateTransferTaskParams& p) const;
  Result<TransferTask> GetTransferTask(const Context& ctx, int64_t id) const;
  Result<std::vector<TransferTask>> ListTransferTasksByKind(const Context& ctx,
                                                            const ListTransferTasksByKindParams& p) const;
  Result<std::vector<TransferTask>> ListTransferSubtasks(const Context& ctx, const ListTransferSubtasksParams& p) const;
  // The same rows in the same order, each handed to `fn` as it is read, so
  // a caller that maps them builds no list of rows first. The row passed is
  // reused for the next one: `fn` copies what it keeps.
  Result<void> EachTransferSubtask(const Context& ctx, const ListTransferSubtasksParams& p,
                                   const std::function<void(const TransferTask&)>& fn) const;
  // The same children, only the columns a folder's aggregate needs, in the
  // same order; the row passed is reused for the next one.
  Result<void> EachTransferSubtaskTally(const Context& ctx, const ListTransferSubtasksParams& p,
                                        const std::function<void(const SubtaskTallyRow&)>& fn) const;
  Result<std::vector<int64_t>> ListParentTransferTaskIDs(const Context& ctx,
                                                         const ListParentTransferTaskIDsParams& p) const;
  Result<std::vector<int64_t>> ListPendingTransferTasks(const Context& ctx,
                                                        const ListPendingTransferTasksParams& p) const;
  Result<std::vector<int64_t>> ListRunningTransferTaskIDs(const Context& ctx,
                                                          const ListRunningTransferTaskIDsParams& p) const;
  Result<int64_t> CountActiveTransferTasks(const Context& ctx, const std::string& user_id) const;
  // The highest task ID stored so far (0 when there is none).
  Result<int64_t> MaxTransferTaskID(const Context& ctx) const;
  Result<void> PausePendingTransferTasks(const Context& ctx, const PausePendingTransferTasksParams& p) const;
  Result<void> ResetPausedTransferTasks(const Context& ctx, const ResetPausedTransferTasksParams& p) const;
  Result<void> ResetRunningTransferTasks(const Context& ctx, const ResetRunningTransferTasksParams& p) const;
  // Both resets in one statement: every row of the user and kind up to
  // `UpToID` that is "paused", or "running" when `with_running`, becomes
  // "queued" with speed 0 and the given time.
  Result<void> RequeueStoredTransferTasks(const Context& ctx, const StatusChangeParams& p, bool with_running) const;
  Result<void> UpdateTransferTaskProgress(const Context& ctx, const UpdateTransferTaskProgressParams& p) const;
  Result<void> UpdateTransferTaskRetry(const Context& ctx, const UpdateTransferTaskRetryParams& p) const;
  // The same two writes, made only while the row's status is
  // `expected_status`; the number of rows changed (0 or 1).
  Result<int64_t> UpdateTransferTaskProgressIfStatus(const Context& ctx, const UpdateTransferTaskProgressParams& p,
                                                     const std::string& expected_status) const;
  Result<int64_t> UpdateTransferTaskRetryIfStatus(const Context& ctx, const UpdateTransferTaskRetryParams& p,
                                                  const std::string& expected_status) const;
  // Rows of any user of that kind with that local path that are not
  // "completed" or "canceled". Run on a transaction (WithTx), the answer
  // holds until its commit.
  Result<int64_t> CountUnfinishedTransferTasksByLocalPath(const Context& ctx, const std::string& kind,
                                                          const std::string& local_path) const;
  Result<void> UpdateTransferTaskTotals(const Context& ctx, const UpdateTransferTaskTotalsParams& p) const;
  Result<void> UpdateTransferTaskChecksum(const Context& ctx, const std::string& checksum, int64_t updated_at,
                                          int64_t id) const;
  Result<void> UpdateTransferTaskLocalPath(const Context& ctx, const std::string& local_path, int64_t updated_at,
                                           int64_t id) const;
  Result<void> AssignUnownedTransferTasksUserID(const Context& ctx, const std::string& user_id) const;
  Result<void> DeleteTransferTask(const Context& ctx, int64_t id) const;
  Result<void> DeleteTransferTasksByParent(const Context& ctx, const DeleteTransferTasksByParentParams& p) const;
  Result<void> DeleteTransferSubtasks(const Context& ctx, std::optional<int64_t> parent_id) const;

  // Set operations over the children of one folder task. Each changes every
  // matching row in one statement and sends nothing.
  //
  // Whether the folder task has any child row of that user.
  Result<bool> HasTransferSubtasks(const Context& ctx, const std::string& user_id, int64_t parent_id) const;
  // The IDs of the children in `status`, oldest first.
  Result<std::vector<int64_t>> ListTransferSubtaskIDsByStatus(const Context& ctx, const std::string& user_id,
                                                              int64_t parent_id, const std::string& status) const;
  // "queued" and "failed" children become "paused" (speed 0, no error
  // text); the number of rows changed.
  Result<int64_t> PauseTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p) const;
  // "paused" children become "queued" (speed 0, no error text); their IDs.
  Result<std::vector<int64_t>> ResumeTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p) const;
  // "failed" children become "queued" with no retries used, speed 0 and no
  // error text, keeping their bytes when `keep_bytes`, else from 0; their
  // IDs.
  Result<std::vector<int64_t>> RetryTransferSubtasks(const Context& ctx, const SubtaskChangeParams& p,
                                                     bool keep_bytes) const;
  // The unfinished download children, each with the local path where a
  // partial file of it may lie. A completed child has none: what lies at its
  // partial paths now belongs to whichever download took the name since.
  Result<std::vector<SubtaskPartialRow>> ListTransferSubtaskPartials(const Context& ctx, const std::string& user_id,
                                                                     int64_t parent_id) const;

 private:
  DBTX* db_;
};

}  // namespace zentora::db
