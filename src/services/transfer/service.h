// TransferService: the persistent queue of the signed-in user's downloads,
// uploads and imports, and the runtime that works it off: five workers
// under a live concurrency limit, immediate automatic retries, smoothed
// speeds, throttled events and progress writes, resumption or pausing of
// stored tasks at start and whenever the signed-in user changes, and the
// keep-awake hold while transfers are active.
//
// One object for the process, shared by the front end's bound calls, the
// tool server and the engine's own threads; every method is thread-safe.
// The rows, their state writes and the events that report them belong to
// the task store (task_store.h), whose per-task turns order each write of a
// task with its event. Folder work (the aggregates, the folder rows derived
// from them, the folder controls and the commits of a walk's children) runs
// on the folder aggregator's one thread; no lock is held across it. The
// locks left are leaves, each taken alone and only for in-memory work: mu_
// (the aggregates as the walks read them), those of the task store, the run
// registry, the speed meter and its gates, the scheduler and the names. No
// lock is held across SQLite or the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "binding/bind.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "services/fs/types.h"
#include "services/transfer/file_operations.h"
#include "services/transfer/folder_aggregator.h"
#include "services/transfer/helpers.h"
#include "services/transfer/keep_awake.h"
#include "services/transfer/run_registry.h"
#include "services/transfer/scheduler.h"
#include "services/transfer/speed_meter.h"
#include "services/transfer/task_store.h"
#include "services/transfer/types.h"

namespace zentora::appconfig {
class Store;
}
namespace zentora::shell {
class Host;
}

namespace zentora::power {
class Guard;
}

namespace zentora::transfer {

using namespace std::chrono_literals;

// Every count, duration and outside hook of the engine; production keeps
// the defaults, tests shorten the waits and catch the events.
struct TransferOptions {
  const Clock* clock = nullptr;  // null: the system clock
  int workers = 5;
  size_t queue_capacity = 256;
  std::chrono::milliseconds slot_wait = 200ms;
  std::chrono::milliseconds row_timeout = 5s;
  std::chrono::milliseconds import_size_timeout = 20s;
  std::chrono::milliseconds insert_timeout = 10s;
  // The deadline of each read or write of task rows that the engine makes
  // on its own behalf: the workers' state and progress writes, the folder
  // rows it derives and the child rows its expansions add.
  std::chrono::milliseconds write_timeout = 30s;
  std::chrono::milliseconds wake_interval = 2s;
  std::chrono::milliseconds wake_warn_interval = 60s;
  std::chrono::milliseconds emit_interval = 1s;
  std::chrono::milliseconds persist_interval = 1s;
  std::chrono::milliseconds parent_persist_interval = 2s;
  std::chrono::milliseconds speed_window = 3s;
  std::chrono::milliseconds speed_hold = 4s;
  PersistPolicy persist;
  // The desktop: the file dialogs, the file manager and, unless `emit` is
  // set, "transfer:update". Null: no application ("application not ready",
  // no event).
  std::shared_ptr<shell::Host> host;
  // Sends "transfer:update"; null: through `host`.
  std::function<void(const TransferEvent&)> emit;
  // Makes the keep-awake guard; null: a guard whose every hold fails.
  std::function<std::unique_ptr<power::Guard>(const std::string& reason)> make_guard;
  // Called after each keep-awake poll (tests count polls with it).
  std::function<void()> on_wake_poll;
  // Called with the size of each batch of child rows: inside its
  // transaction before the commit (committed false), and once written.
  std::function<void(size_t rows, bool committed)> on_child_batch;
  // The home folder, for the default download folder; null: the user's.
  std::function<Result<std::filesystem::path>()> home_dir;
  // Seals the secrets of stored import payloads; null: a manager of the
  // engine's own over the default key file.
  std::shared_ptr<secret::Manager> secrets;
};

// The stop reason of a run whose owner is no longer signed in; the run
// ends "paused".
inline constexpr std::string_view kReasonSignedOut = "signed-out";

// Where a download folder's files go under `downloadDir`: the folder named
// by its trimmed name when that is one plain element, else by the last
// element of its cloud path; the download folder itself when neither is
// (the cloud root).
std::filesystem::path downloadFolderRoot(const std::filesystem::path& downloadDir, std::string_view name,
                                         std::string_view remotePath);

class TransferService {
 public:
  // The database (whose connection the queries run on), the settings store
  // and the cloud file operations; any may be null, which the operations
  // report as an engine that is not initialised.
  TransferService(std::shared_ptr<db::Database> database, std::shared_ptr<appconfig::Store> config,
                  std::unique_ptr<FileOperations> files, TransferOptions options = {});
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Starts the workers and the dispatcher, resumes or pauses the stored
  // tasks of the signed-in user and starts the keep-awake poller. Acts once.
  void Start();
  // Stops the engine's threads and waits for them. Running transfers are
  // stopped without a state write: their rows stay "running" and are reset
  // at the next start. Called by the destructor too.
  void Shutdown();

  // ------------------------------------------------------------ queueing
  Result<std::vector<TransferTask>> QueueDownloads(const Context& ctx, int64_t domain, const std::string& line,
                                                   const std::vector<DownloadRequest>& items,
                                                   const std::string& scopeType, int64_t groupID);
  Result<std::vector<TransferTask>> QueueUploads(const Context& ctx, int64_t domain, const std::string& line,
                                                 const std::string& targetPath, const std::vector<UploadRequest>& items,
                                                 const std::string& scopeType, int64_t groupID);
  Result<std::vector<TransferTask>> QueueImports(const Context& ctx, int64_t domain, const std::string& line,
                                                 const std::vector<ImportRequest>& items, const std::string& scopeType,
                                                 int64_t groupID);

  // ------------------------------------------------------------ lists
  Result<std::vector<TransferTask>> ListDownloadTasks(const Context& ctx);
  Result<std::vector<TransferTask>> ListUploadTasks(const Context& ctx);
  Result<std::vector<TransferTask>> ListImportTasks(const Context& ctx);
  Result<std::vector<TransferTask>> ListDownloadSubtasks(const Context& ctx, int64_t parentID);
  Result<std::vector<TransferTask>> ListUploadSubtasks(const Context& ctx, int64_t parentID);
  Result<std::vector<TransferTask>> ListImportSubtasks(const Context& ctx, int64_t parentID);

  // ------------------------------------------------------------ controls
  Result<void> PauseDownloadTask(const Context& ctx, int64_t id);
  Result<void> PauseUploadTask(const Context& ctx, int64_t id);
  Result<void> PauseImportTask(const Context& ctx, int64_t id);
  Result<void> ResumeDownloadTask(const Context& ctx, int64_t id);
  Result<void> ResumeUploadTask(const Context& ctx, int64_t id);
  Result<void> ResumeImportTask(const Context& ctx, int64_t id);
  Result<void> CancelDownloadTask(const Context& ctx, int64_t id);
  Result<void> CancelUploadTask(const Context& ctx, int64_t id);
  Result<void> CancelImportTask(const Context& ctx, int64_t id);
  Result<void> ClearDownloadTask(const Context& ctx, int64_t id);
  Result<void> ClearUploadTask(const Context& ctx, int64_t id);
  Result<void> ClearImportTask(const Context& ctx, int64_t id);
  Result<void> RetryDownloadTask(const Context& ctx, int64_t id);
  Result<void> RetryUploadTask(const Context& ctx, int64_t id);
  Result<void> RetryImportTask(const Context& ctx, int64_t id);
  Result<void> PauseAllDownloads(const Context& ctx);
  Result<void> PauseAllUploads(const Context& ctx);
  Result<void> PauseAllImports(const Context& ctx);
  Result<void> PauseAllTransfers(const Context& ctx);
  // The one entry of the per-task controls and lists above, which differ
  // only by kind: the bound methods and the tools both come here.
  Result<void> Control(const Context& ctx, TaskKind kind, TaskAction action, int64_t id);
  // Pauses every task of the kind; nothing: of every kind.
  Result<void> PauseAll(const Context& ctx, std::optional<TaskKind> kind);
  Result<std::vector<TransferTask>> List(const Context& ctx, TaskKind kind);
  Result<std::vector<TransferTask>> ListSubtasks(const Context& ctx, TaskKind kind, int64_t parentID);
  // Shows a task's local file or folder in the system file manager.
  Result<void> OpenDownloadPath(const Context& ctx, int64_t id);
  Result<void> OpenUploadPath(const Context& ctx, int64_t id);
  // The native pickers of local files or folders to upload; a cancelled
  // dialog gives an empty list.
  Result<std::vector<std::string>> SelectUploadItems(const Context& ctx);
  Result<std::vector<std::string>> SelectUploadFolders(const Context& ctx);

  ZBIND_SERVICE("transfer", TransferService, ZBIND(TransferService, Start), ZBIND(TransferService, QueueDownloads),
                ZBIND(TransferService, QueueUploads), ZBIND(TransferService, QueueImports),
                ZBIND(TransferService, ListDownloadTasks), ZBIND(TransferService, ListUploadTasks),
                ZBIND(TransferService, ListImportTasks), ZBIND(TransferService, ListDownloadSubtasks),
                ZBIND(TransferService, ListUploadSubtasks), ZBIND(TransferService, ListImportSubtasks),
                ZBIND(TransferService, PauseDownloadTask), ZBIND(TransferService, PauseUploadTask),
                ZBIND(TransferService, PauseImportTask), ZBIND(TransferService, ResumeDownloadTask),
                ZBIND(TransferService, ResumeUploadTask), ZBIND(TransferService, ResumeImportTask),
                ZBIND(TransferService, CancelDownloadTask), ZBIND(TransferService, CancelUploadTask),
                ZBIND(TransferService, CancelImportTask), ZBIND(TransferService, ClearDownloadTask),
                ZBIND(TransferService, ClearUploadTask), ZBIND(TransferService, ClearImportTask),
                ZBIND(TransferService, RetryDownloadTask), ZBIND(TransferService, RetryUploadTask),
                ZBIND(TransferService, RetryImportTask), ZBIND(TransferService, PauseAllDownloads),
                ZBIND(TransferService, PauseAllUploads), ZBIND(TransferService, PauseAllImports),
                ZBIND(TransferService, PauseAllTransfers), ZBIND(TransferService, OpenDownloadPath),
                ZBIND(TransferService, OpenUploadPath), ZBIND(TransferService, SelectUploadItems),
                ZBIND(TransferService, SelectUploadFolders))

  // ------------------------------------------------------------ engine
  // internals, public for the engine's own threads and its tests

  // The live state of a task's progress while its transfer runs.
  void reportProgress(TransferTask& task, int64_t transferred, int64_t reported);
  int64_t smoothSpeed(int64_t id, int64_t transferred, int64_t reported) {
    return speed_.File(id, transferred, reported);
  }
  int64_t smoothParentSpeed(int64_t id, int64_t transferred) { return speed_.Folder(id, transferred); }
  void emitProgress(const TransferTask& task);

  // Queue of task IDs: never blocks; IDs beyond the channel's capacity wait
  // in a first-in-first-out list for the dispatcher.
  void enqueue(int64_t id);
  // Asks the running transfer of the task to stop with the reason "paused"
  // or "canceled"; true when a run was registered for it. A request for a
  // task without a run is not kept.
  bool requestCancel(int64_t id, std::string_view reason) { return runs_.Stop(id, std::string(reason)); }
  int concurrencyLimit() const;
  bool autoResumeEnabled() const;
  Result<std::filesystem::path> resolveDownloadDir() const;
  std::string currentUserID() const { return store_.CurrentUser(); }
  // The number of transfers holding a slot now.
  int runningTransfers() const;
  // Whether a worker is running the task now.
  bool hasLiveRun(int64_t id) const { return runs_.HasLive(id); }
  bool stopping() const { return stopping_; }
  // Folders with an aggregate, a mark or a throttle entry in memory.
  size_t parentEntries();

 private:
  struct ParentAggregate {
    int64_t totalBytes = 0;
    int64_t transferred = 0;
    int64_t totalChildren = 0;
    int64_t completedCount = 0;
    int64_t failedCount = 0;
    std::unordered_map<int64_t, int64_t> childProgress;
    std::unordered_map<int64_t, TaskStatus> childStatus;
    std::set<std::string> childKeys;
    bool expanding = false;
    bool enumerating = false;
    TransferTask meta;  // id 0: not known yet
    std::string errorMsg;
  };
  // A copy of an aggregate's derivation inputs, taken under mu_.
  struct ParentSnapshot {
    int64_t totalBytes = 0;
    int64_t transferred = 0;
    int64_t totalChildren = 0;
    int64_t completedCount = 0;
    int64_t failedCount = 0;
    bool expanding = false;
    TransferTask meta;
    std::string errorMsg;
    std::optional<TaskStatus> mark;
  };
  struct childTaskBatcher;
  enum class Outcome { kCompleted, kRetry, kFailed };

  // The context of the engine's own database work: its life, which
  // Shutdown ends, with the write deadline added.
  ScopedContext own() const { return life_.ChildWithTimeout(opt_.write_timeout); }
  // The context of the writes that store how a run ended. Unlike own(), it
  // outlives the end of the engine's life by the write deadline: Shutdown
  // joins the worker making them, and a run whose last byte landed as
  // shut-down began is then stored as completed instead of being reset and
  // done again at the next start.
  ScopedContext runEnd() const { return Context::Background().ChildWithTimeout(opt_.write_timeout); }

  db::Queries* queries() { return queries_ ? &*queries_ : nullptr; }
  int64_t nowUnix() const { return clock_->UnixSeconds(); }
  std::chrono::steady_clock::time_point steadyNow() const { return clock_->Steady(); }

  // Queueing.
  struct QueueCall;
  Result<QueueCall> beginQueueCall(const Context& ctx, int64_t domain, const std::string& line,
                                   const std::string& scopeType, int64_t groupID, bool empty, const char* emptyMessage);
  // Stores the rows of one call in one transaction: all of them, or none
  // and the error. The records in row order, not yet announced.
  // On `tx` when given (which it commits), else on a transaction of its own.
  Result<std::vector<TransferTask>> insertTasks(const QueueCall& call, std::vector<db::CreateTransferTaskParams>& rows,
                                                db::Tx* tx = nullptr);
  // Announces stored tasks and hands them on: file tasks to the workers,
  // folder tasks to their expansion.
  void startQueuedTasks(const std::vector<TransferTask>& tasks);
  // A free local path for a file download in `dir`: `name`, else its
  // numbered forms from `next` on, reserved until released; `next` moves
  // past the number chosen. The stored tasks are asked through `q`.
  Result<std::filesystem::path> chooseLocalFile(const db::Queries& q, const Context& ctx,
                                                const std::filesystem::path& dir, const std::string& name, int& next);
  void releaseLocalName(const std::filesystem::path& path);
  int64_t resolveImportSourceFileSize(const Context& ctx, const fs::ImportSourceOptions& options, Result<void>& err);

  // Lists and controls.
  Result<std::vector<TransferTask>> listTasks(const Context& ctx, TaskKind kind);
  Result<std::vector<TransferTask>> listSubtasks(const Context& ctx, int64_t parentID);
  Result<TransferTask> readTask(const Context& ctx, TaskKind kind, int64_t id, bool checkKind);
  Result<void> updateTransferTaskState(const Context& ctx, TaskKind kind, int64_t id, TaskStatus target);
  Result<void> deleteTransferTask(const Context& ctx, TaskKind kind, int64_t id, bool cancel);
  Result<void> retryTransferTask(const Context& ctx, TaskKind kind, int64_t id);
  Result<void> pauseAllByKind(const Context& ctx, TaskKind kind);
  // The folder halves of the controls above, run on the folder aggregator.
  Result<void> setFolderState(const Context& ctx, int64_t id, TaskStatus target);
  Result<void> deleteFolder(const Context& ctx, const TransferTask& task, bool cancel);
  Result<void> retryFolder(const Context& ctx, TaskKind kind, int64_t id, const std::filesystem::path& root);
  Result<void> pauseAllOnAggregator(const Context& ctx, TaskKind kind);
  Result<void> openTaskPath(const Context& ctx, TaskKind kind, int64_t id);
  Result<std::vector<std::string>> selectUploadPaths(bool folders);
  Result<void> applyChildState(const Context& ctx, TaskStatus target, TransferTask& task);
  // Pauses every child of the folder as one set; running ones are asked to
  // stop.
  Result<void> pauseChildren(const Context& ctx, const std::string& owner, int64_t id);
  // Hands the tasks to the workers, oldest first, each once.
  void enqueueInOrder(std::vector<int64_t> ids);
  Result<void> applyParentState(const Context& ctx, TaskStatus target, TransferTask& folder);

  // Runtime.
  void startWorkers();
  void processTask(int64_t id);
  void processFile(const db::TransferTask& first, TaskKind kind);
  void runClaimed(TransferTask task, const db::TransferTask& row, uint64_t token, Context runCtx);
  void finishRun(TransferTask& task, Outcome outcome, const Error* err, uint64_t token);
  void failAtOnce(TransferTask& task, const std::string& message);
  // A download whose row is gone can never be resumed: its partial file
  // goes. Only when no transfer of it runs.
  void discardPartial(const TransferTask& task);
  bool acquireSlot();
  void releaseSlot();
  // Resumes (or, with automatic resuming off, pauses) the signed-in user's
  // unfinished tasks stored up to `upTo`: the rows an earlier session left.
  // What the user queued or paused since is theirs and stays as it is.
  void resumePending(bool atStart, int64_t upTo);
  void resumePendingByKind(TaskKind kind, const std::string& user, bool atStart, int64_t upTo);
  void pausePendingByKind(TaskKind kind, const std::string& user, int64_t upTo);
  // The highest task ID stored now; on a failed read, every row counts.
  int64_t storedUpTo();
  // Removes what a killed run left of a download record's atomic write: the
  // files "<name>.part.info.tmp-<digits>" beside the user's download tasks'
  // own files named <name>. Nothing else is touched.
  void removeLeftoverTemporaries(const std::string& user);

  // Keep-awake and the watch on the signed-in user.
  void startWakeGuard();
  void runWakeGuard();
  Result<bool> hasActiveTransferTasks();

  // Folder tasks: aggregates, marks and the derived state. The members
  // named ...OnAggregator, and those they call, run on the folder
  // aggregator's thread; their plain-named forms hand them to it and wait.
  void setParentMeta(const TransferTask& folder);
  // A child's report to its folder: queued, the sender does not wait.
  void updateParentProgress(const TransferTask& child);
  // The same for a control, which returns once the folder has taken it in.
  void reportToFolder(const Context& ctx, const TransferTask& child);
  void applyChildReport(const TransferTask& child);
  void setParentState(int64_t id, TaskStatus mark);
  void clearParentState(int64_t id);
  std::optional<TaskStatus> getParentState(int64_t id);
  bool isParentCanceled(int64_t id);
  void clearParentAggregate(int64_t id, bool keepMark);
  // Undoes a reservation whose walk will not start (a walk under way keeps
  // it).
  void releaseParentReservation(int64_t id);
  void ensureParentAggregate(int64_t id);
  void registerParentChild(int64_t id, const TransferTask& child);
  // Moves every child the folder's aggregate knows in one of `from` to
  // `to`, as a set operation on the child rows did.
  void markChildrenInAggregate(int64_t id, std::initializer_list<TaskStatus> from, TaskStatus to);
  bool parentChildExists(int64_t id, const std::string& key);
  void refreshParent(int64_t id);
  void refreshParentOnAggregator(int64_t id);
  void writeDerivedParent(int64_t id, const ParentSnapshot& snap, TaskKind fallbackKind, bool throttled);
  void failParent(const Error& err, TransferTask& folder);
  void failParentOnAggregator(const Error& err, TransferTask& folder);
  void markParentCanceled(TransferTask& folder);
  void markParentCanceledOnAggregator(TransferTask& folder);
  void logParentExpandFailure(const Error& err, const std::string& message, const db::TransferTask& row);
  Result<void> applyParentStateOnAggregator(const Context& ctx, TaskStatus target, TransferTask& folder);
  // Folder expansion. `localRoot` is where a download folder's files go;
  // empty means the folder's stored local path.
  void startParentExpansion(const TransferTask& folder, const std::filesystem::path& localRoot = {});
  void spawnExpansion(std::function<void()> body);
  // Starts the walk of a folder whose expansion is reserved.
  void launchExpansion(const TransferTask& folder, const std::filesystem::path& localRoot);
  void reserveParentExpansionOnAggregator(const TransferTask& folder);
  std::optional<db::TransferTask> beginParentExpansion(TransferTask& folder);
  std::optional<db::TransferTask> beginParentExpansionOnAggregator(TransferTask& folder);
  void expandFolder(const std::filesystem::path& localRoot, TransferTask folder);
  void expandUploadFolder(TransferTask folder);
  void expandImportFolder(TransferTask folder);
  void endExpansion(const Result<void>& walked, TransferTask& folder);
  Result<void> finishParentExpansion(TransferTask& folder);
  Result<void> finishParentExpansionOnAggregator(TransferTask& folder);
  Result<std::vector<int64_t>> createChildTasks(const Context& ctx,
                                                const std::vector<db::CreateTransferTaskParams>& rows);
  Result<void> flushChildBatch(childTaskBatcher& batch);
  Result<void> flushChildBatchOnAggregator(childTaskBatcher& batch);
  Result<void> createCloudFolder(const TransferTask& folder, const std::string& path);
  bool expansionStopped(int64_t id);
  // The local root of a download folder queued now: `dir` joined with the
  // folder's name, or its next free numbered form ("data (1)") when that
  // name is taken on disk, reserved by a queueing call or held by an
  // unfinished download. The root is created (0700) as it is chosen, so no
  // two folders get one root. A folder without a usable name (the cloud
  // root) is `dir` itself. The stored tasks are asked through `q`.
  Result<std::filesystem::path> chooseFolderRoot(const db::Queries& q, const Context& ctx,
                                                 const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view remotePath);
  // The root a retried download folder goes on in: its stored root while
  // that lies in `dir`, else a new free root there.
  Result<std::filesystem::path> retryFolderRoot(const Context& ctx, const std::filesystem::path& dir,
                                                const TransferTask& folder);
  void resumeParentTasksByKind(const Context& ctx, TaskKind kind, const std::string& user);

  std::shared_ptr<db::Database> db_;
  std::optional<db::Queries> queries_;
  std::shared_ptr<appconfig::Store> config_;
  std::unique_ptr<FileOperations> fs_;
  TransferOptions opt_;
  const Clock* clock_;

  TaskStore store_;
  Scheduler scheduler_;
  std::once_flag start_once_;

  SpeedMeter speed_;
  IntervalGate emit_gate_;
  IntervalGate persist_gate_;
  IntervalGate folder_persist_gate_;

  std::mutex mu_;
  std::unordered_map<int64_t, ParentAggregate> parents_;
  std::unordered_map<int64_t, TaskStatus> parent_state_;
  ThreadGroup expansions_;  // started under threadsMu_

  RunRegistry runs_;

  KeepAwake wake_;
  std::string watched_user_;  // the poller's last seen user; its thread only
  // The highest task ID at the poller's last look (its thread only): rows
  // above it were stored after that look, so a user who signs in after it
  // queued them in this session.
  int64_t stored_at_last_look_ = 0;
  // A run was paused because its owner was no longer signed in.
  std::atomic<bool> resume_on_sign_in_{false};

  std::mutex names_mu_;
  std::set<std::string> reserved_names_;

  std::atomic<bool> stopping_{false};
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  ScopedContext life_scope_;
  Context life_;  // lifeScope_'s
  std::vector<std::thread> threads_;
  std::mutex threads_mu_;

  // Last: its thread, which runs jobs over every member above, ends first.
  FolderAggregator folders_;
};

}  // namespace zentora::transfer
