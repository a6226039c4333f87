// Progress of running transfers: a run's report, smoothed, throttled,
// stored and passed on to its folder.
#include "services/transfer/service.h"

namespace zentora::transfer {

void TransferService::emitProgress(const TransferTask& task) {
  if (task.id == 0 || !emit_gate_.Due(task.id)) return;
  store_.Emit(task);
}

void TransferService::reportProgress(TransferTask& task, int64_t transferred, int64_t reported) {
  if (!queries_ || task.id == 0) return;
  if (!store_.IsCurrentUser(task.userID)) {
    // Signed out, or another user signed in: the run ends paused, and the
    // owner's tasks are taken up again when the owner signs in.
    resume_on_sign_in_ = true;
    (void)requestCancel(task.id, kReasonSignedOut);
    return;
  }
  const int64_t speed = smoothSpeed(task.id, transferred, reported);
  const int64_t now = nowUnix();
  // The last report of a transfer that moved the whole file: the run's
  // own end write follows at once and carries these bytes, so no progress
  // write goes before it.
  const bool whole = reported == 0 && transferred > 0 && transferred == task.totalBytes;
  {
    auto turn = store_.TakeTurn(task.id);
    if (!whole && persist_gate_.Due(task.id)) {
      // Only over the run's own "running" row: a final state written by
      // anyone else is never overwritten by a late report.
      auto wrote = store_.WriteProgressIf(
          own(), {transferred, speed, columnText(TaskStatus::kRunning), "", now, task.id}, TaskStatus::kRunning);
      if (!wrote) return;
    }
    task.transferredBytes = transferred;
    task.speedBps = speed;
    task.status = TaskStatus::kRunning;
    task.updatedAt = now;
    emitProgress(task);
  }
  updateParentProgress(task);
}

}  // namespace zentora::transfer
