// The task store: the rows of transfer tasks as the engine reads them, who
// owns them, the guarded writes of a task's state and the
// "transfer:update" event that reports each write.
//
// Ordering rule: the writes of one task's state and their events take
// turns (TakeTurn). A turn covers one write, the read-back it may need and
// the event that reports it, so the last event of a task always shows its
// stored state. Turns of different tasks never wait on each other, and no
// mutex is held while a turn's SQLite work runs: the store's own lock only
// marks which tasks hold a turn.
//
// Thread-safe. Holds no reference to the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "services/transfer/helpers.h"
#include "services/transfer/types.h"

namespace zentora::appconfig {
class Store;
}
namespace zentora::secret {
class Manager;
}

namespace zentora::transfer {

class TaskStore {
 public:
  // The database (null: every read and write fails as not initialised), the
  // settings that name the signed-in user, the clock of updated_at, how
  // guarded writes retry, the deadline of a single row read, and the sender
  // of "transfer:update", and what opens the sealed import payloads (null:
  // a manager of the default key file).
  TaskStore(std::shared_ptr<db::Database> database, std::shared_ptr<appconfig::Store> config, const Clock* clock,
            PersistPolicy persist, std::chrono::milliseconds rowTimeout,
            std::function<void(const TransferEvent&)> emit, std::shared_ptr<secret::Manager> secrets = nullptr);

  // One task's turn: while it lives, no other write of that task's state
  // runs. Movable; ends when destroyed.
  class [[nodiscard]] Turn {
   public:
    Turn(Turn&& other) noexcept : store_(other.store_), id_(other.id_) { other.store_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class TaskStore;
    Turn(TaskStore* store, int64_t id) : store_(store), id_(id) {}
    TaskStore* store_;
    int64_t id_;
  };
  // Waits until no other turn of the task is held, then takes it.
  Turn TakeTurn(int64_t id);

  // The queries over the store's connection; null without a database.
  const db::Queries* Queries() const { return queries_ ? &*queries_ : nullptr; }

  // The record of a row; import payloads show without their secrets. A
  // kind or status text the engine never writes reads as a failed download.
  TransferTask FromRow(const db::TransferTask& row) const;

  // The trimmed `auth.user_id`; empty when no one is signed in.
  std::string CurrentUser() const;
  // The same, or 401 "未登录，请重新登录".
  Result<std::string> RequireCurrentUser() const;
  // Whether the owner (trimmed) is the signed-in user.
  bool IsCurrentUser(const std::string& owner) const;
  // Gives rows without an owner to the user; failures are ignored.
  void AssignUnowned(const Context& ctx, const std::string& user);
  // The row of the task when the signed-in user owns it, else "no rows".
  Result<db::TransferTask> ReadOwnRow(const Context& ctx, int64_t id);

  // Sends the task's event when the signed-in user owns it.
  void Emit(const TransferTask& task) const;

  // Guarded writes (retried on a busy or locked database, see
  // persistTransferWrite). The ...If forms write only while the row is in
  // `expected` and answer whether they did.
  Result<void> WriteProgress(const Context& ctx, const db::UpdateTransferTaskProgressParams& p);
  Result<bool> WriteProgressIf(const Context& ctx, const db::UpdateTransferTaskProgressParams& p, TaskStatus expected);
  Result<bool> WriteRetryIf(const Context& ctx, const db::UpdateTransferTaskRetryParams& p, TaskStatus expected);
  Result<void> WriteTotals(const Context& ctx, const db::UpdateTransferTaskTotalsParams& p);

  // In the task's turn: writes {bytes, speed 0, status, text} while the row
  // is `expected` and sends the task as written; false when the row was
  // not in that state (nothing is sent then).
  Result<bool> Transition(const Context& ctx, TransferTask& task, TaskStatus expected, TaskStatus status,
                          const std::string& errorMsg);

 private:
  void EndTurn(int64_t id);

  std::shared_ptr<db::Database> db_;
  std::optional<db::Queries> queries_;
  std::shared_ptr<appconfig::Store> config_;
  const Clock* clock_;
  PersistPolicy persist_;
  std::chrono::milliseconds row_timeout_;
  std::function<void(const TransferEvent&)> emit_;
  std::shared_ptr<secret::Manager> secrets_;

  std::mutex turns_mu_;
  std::condition_variable turns_cv_;
  std::unordered_set<int64_t> turns_;  // the tasks whose turn is held
};

}  // namespace zentora::transfer
