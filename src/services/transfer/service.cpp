// The bound operations: the three queue operations, the lists and the
// per-task and pause-all controls.
#include "services/transfer/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"
#include "binding/host.h"
#include "internal/apperr/apperr.h"
#include "internal/dialogutil/dialogutil.h"

namespace zentora::transfer {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

bool IsFileTask(const TransferTask& t) { return !t.isDir || t.hasParent; }

Error Invalid(const char* message) { return Error::Coded(apperr::kInvalidInput, message); }

}  // namespace

struct TransferService::QueueCall {
  std::string user;
  int64_t domain = 0;
  std::string line;
  std::string scopeType;
  int64_t groupID = 0;
  int64_t now = 0;
  Context insertCtx = Context::Background();
};

Result<TransferService::QueueCall> TransferService::beginQueueCall(const Context&, int64_t domain,
                                                                   const std::string& line,
                                                                   const std::string& scopeType, int64_t groupID,
                                                                   bool empty, const char* emptyMessage) {
  if (!queries_ || !fs_) return Fail(Error::Text("transfer service not initialized"));
  QueueCall call;
  call.user = TRY(requireCurrentUserID());
  call.line = Trimmed(line);
  if (domain < 0 || call.line.empty()) return Fail(Invalid("请先选择区域和线路"));
  auto scope = TRY(normalizeScopeSelection(scopeType, groupID));
  call.scopeType = scope.first;
  call.groupID = scope.second;
  call.domain = domain;
  if (empty) return Fail(Invalid(emptyMessage));
  return call;
}

Result<std::vector<TransferTask>> TransferService::insertTasks(const QueueCall& call,
                                                               std::vector<db::CreateTransferTaskParams>& rows) {
  for (auto& p : rows) {
    p.UserID = call.user;
    p.Domain = call.domain;
    p.Line = call.line;
    p.ScopeType = call.scopeType;
    p.GroupID = call.groupID;
    p.TransferredBytes = 0;
    p.SpeedBps = 0;
    p.RetryCount = 0;
    p.MaxRetries = kMaxRetries;
    p.ErrorMsg.clear();
    p.CreatedAt = call.now;
    p.UpdatedAt = call.now;
  }
  std::vector<TransferTask> out;
  if (rows.empty()) return out;
  // One transaction for the whole call: either every row is stored or,
  // on any failure (the call's deadline included), none is.
  auto tx = TRY(db_->Begin(call.insertCtx));
  const db::Queries q = queries_->WithTx(*tx);
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& p : rows) ids.push_back(TRY(q.CreateTransferTask(call.insertCtx, p)));
  TRY(tx->Commit());
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& p = rows[i];
    db::TransferTask row{ids[i],      std::nullopt, p.UserID,    p.Kind,     p.Name,      p.RemotePath,
                         p.LocalPath, p.Checksum,   p.Domain,    p.Line,     p.ScopeType, p.GroupID,
                         p.Status,    p.TotalBytes, 0,           0,          0,           p.MaxRetries,
                         "",          p.IsDir,      p.CreatedAt, p.UpdatedAt};
    out.push_back(fromRow(row));
  }
  return out;
}

void TransferService::startQueuedTasks(const std::vector<TransferTask>& tasks) {
  for (const auto& task : tasks) {
    emit(task);
    if (task.isDir) {
      setParentMeta(task);
      startParentExpansion(task);
    } else {
      enqueue(task.id);
    }
  }
}

Result<std::filesystem::path> TransferService::chooseLocalFile(const Context& ctx, const std::filesystem::path& dir,
                                                               const std::string& name, int& next) {
  for (int n = next; n < 10000; ++n) {
    auto candidate = TRY(localChildPath(dir, n == 0 ? name : numberedName(name, n)));
    const std::string key = candidate.string();
    {
      std::lock_guard lock(namesMu_);
      if (!reservedNames_.insert(key).second) continue;
    }
    std::error_code ec;
    bool taken = std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) ||
                 std::filesystem::exists(std::filesystem::symlink_status(key + ".part", ec));
    if (!taken) {
      auto used = queries_->CountUnfinishedTransferTasksByLocalPath(ctx, std::string(kKindDownload), key);
      if (!used) {
        releaseLocalName(candidate);
        return Fail(used.error());
      }
      taken = *used > 0;
    }
    if (!taken) {
      next = n + 1;
      return candidate;
    }
    releaseLocalName(candidate);
  }
  return Fail(Error::Text("no free local file name"));
}

void TransferService::releaseLocalName(const std::filesystem::path& path) {
  std::lock_guard lock(namesMu_);
  reservedNames_.erase(path.string());
}

Result<std::vector<TransferTask>> TransferService::QueueDownloads(const Context& ctx, int64_t domain,
                                                                  const std::string& line,
                                                                  const std::vector<DownloadRequest>& items,
                                                                  const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择下载项"));
  const auto dir = TRY(resolveDownloadDir());
  call.now = nowUnix();
  auto [insertCtx, cancel] = ctx.WithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  std::vector<db::CreateTransferTaskParams> rows;
  // The names chosen for this call stay reserved until its rows are
  // stored (or given up), so no two items and no concurrent call take the
  // same one.
  std::vector<std::filesystem::path> reserved;
  // Per local name, the first number not yet taken by this call: the
  // numbers below it are this call's own, so many items of one name cost
  // one try each instead of one per earlier item.
  std::unordered_map<std::string, int> nextNumber;
  auto release = [&] {
    for (const auto& path : reserved) releaseLocalName(path);
    reserved.clear();
    cancel();
  };
  for (const auto& item : items) {
    if (strings::TrimSpace(item.path).empty()) continue;
    const std::string remote = item.isDir ? normalizeDirPath(item.path) : normalizeFilePath(item.path);
    if (remote.empty()) continue;
    std::string name(strings::BlankAsEmpty(item.name));
    if (name.empty()) name = lastPathElement(remote);
    std::filesystem::path local;
    if (item.isDir) {
      auto root = chooseFolderRoot(insertCtx, dir, name, remote);
      if (!root) {
        release();
        return Fail(root.error());
      }
      local = *root;
    } else {
      // The local name is one element: a name from a listing or a caller
      // that is not a plain file name falls back to the path's own last
      // element; an item with neither fails the call, naming it.
      auto localName = sanitizeLocalName(name);
      if (!localName) localName = sanitizeLocalName(lastPathElement(remote));
      if (!localName) {
        auto refused = sanitizeLocalName(name);
        release();
        return Fail(refused.error());
      }
      auto chosen = chooseLocalFile(insertCtx, dir, *localName, nextNumber[*localName]);
      if (!chosen) {
        release();
        return Fail(chosen.error());
      }
      local = *chosen;
      reserved.push_back(local);
    }
    db::CreateTransferTaskParams p;
    p.Kind = kKindDownload;
    p.Name = name;
    p.RemotePath = remote;
    p.LocalPath = local.string();
    p.Status = item.isDir ? kStatusPreparing : kStatusQueued;
    p.TotalBytes = item.size;
    p.IsDir = item.isDir ? 1 : 0;
    rows.push_back(std::move(p));
  }
  auto stored = insertTasks(call, rows);
  release();
  if (!stored) return Fail(stored.error());
  startQueuedTasks(*stored);
  return stored;
}

Result<std::vector<TransferTask>> TransferService::QueueUploads(const Context& ctx, int64_t domain,
                                                                const std::string& line, const std::string& targetPath,
                                                                const std::vector<UploadRequest>& items,
                                                                const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择上传项"));
  const std::string target = normalizeDirPath(targetPath);
  call.now = nowUnix();
  auto [insertCtx, cancel] = ctx.WithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  std::vector<db::CreateTransferTaskParams> rows;
  for (const auto& item : items) {
    const std::string path = Trimmed(item.path);
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      cancel();
      return Fail(paths::SystemError("stat", path, errno));
    }
    std::filesystem::path local(path);
    std::string name = local.filename().string();
    if (name.empty()) name = local.parent_path().filename().string();
    const bool isDir = S_ISDIR(st.st_mode);
    db::CreateTransferTaskParams p;
    p.Kind = kKindUpload;
    p.Name = name;
    p.LocalPath = path;
    if (isDir) {
      p.RemotePath = joinDirPath(target, name);
      p.Status = kStatusPreparing;
      p.IsDir = 1;
    } else {
      p.Checksum = randomTransferChecksum();
      p.RemotePath = joinFilePath(target, name);
      p.Status = kStatusQueued;
      p.TotalBytes = st.st_size;
    }
    rows.push_back(std::move(p));
  }
  auto stored = insertTasks(call, rows);
  cancel();
  if (!stored) return Fail(stored.error());
  startQueuedTasks(*stored);
  return stored;
}

int64_t TransferService::resolveImportSourceFileSize(const Context& ctx, const fs::ImportSourceOptions& o,
                                                     Result<void>& err) {
  if (strings::ToLower(strings::TrimSpace(o.sourceType)) != "netdisk" || !fs_) return 0;
  const std::string source = normalizeFilePath(o.netdiskPath);
  if (source.empty() || strings::TrimSpace(o.netdiskPath).ends_with('/')) return 0;
  const std::string line = Trimmed(o.netdiskLine);
  if (line.empty() || o.netdiskDomain < 0) return 0;
  auto scope = normalizeScopeSelection(o.netdiskScopeType, o.netdiskTeamID);
  if (!scope) {
    err = Fail(scope.error());
    return 0;
  }
  const auto slash = source.rfind('/');
  const std::string folder = normalizeDirPath(source.substr(0, slash + 1));
  const std::string name = Trimmed(source.substr(slash + 1));
  if (name.empty() || name == "." || name == "/") return 0;
  auto list = fs_->ListFiles(ctx, o.netdiskDomain, line, folder, scope->first, scope->second);
  if (!list) {
    err = Fail(list.error());
    return 0;
  }
  for (const auto& entry : list->infos) {
    if (Trimmed(entry.name) == name && !entry.isDir) return entry.size >= 0 ? entry.size : 0;
  }
  return 0;
}

Result<std::vector<TransferTask>> TransferService::QueueImports(const Context& ctx, int64_t domain,
                                                                const std::string& line,
                                                                const std::vector<ImportRequest>& items,
                                                                const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择导入项"));
  call.now = nowUnix();
  auto [insertCtx, cancel] = ctx.WithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  std::vector<db::CreateTransferTaskParams> rows;
  auto failWith = [&](Error e) -> Result<std::vector<TransferTask>> {
    cancel();
    return Fail(std::move(e));
  };
  for (const auto& item : items) {
    const bool isDir = importSourceIsDir(item.options);
    const std::string target = isDir ? normalizeDirPath(item.targetPath) : normalizeFilePath(item.targetPath);
    if (target.empty()) continue;
    // The caller's name is kept as given (blanks at either end are part of
    // it); only a blank one falls back to the target's last element.
    std::string name(strings::BlankAsEmpty(item.name));
    if (name.empty()) name = lastPathElement(target);
    auto payload = encodeImportTaskPayload(importTaskPayload{item.options});
    if (!payload) return failWith(payload.error());
    int64_t size = 0;
    if (!isDir) {
      size = item.totalBytes > 0 ? item.totalBytes : 0;
      if (size < 1 && strings::ToLower(strings::TrimSpace(item.options.sourceType)) == "netdisk") {
        Result<void> err = Ok();
        const int64_t found = resolveImportSourceFileSize(ctx, item.options, err);
        if (!err) return failWith(err.error());
        if (found >= 1) size = found;
      }
      if (size < 1) {
        auto [sctx, scancel] = ctx.WithTimeout(opt_.import_size_timeout);
        auto found = fs_->ResolveImportSourceSize(sctx, item.options);
        scancel();
        if (!found) return failWith(found.error());
        if (*found >= 1) size = *found;
      }
    }
    db::CreateTransferTaskParams p;
    p.Kind = kKindImport;
    p.Name = name;
    p.RemotePath = target;
    p.LocalPath = *payload;
    p.Status = isDir ? kStatusPreparing : kStatusQueued;
    p.TotalBytes = size;
    p.IsDir = isDir ? 1 : 0;
    rows.push_back(std::move(p));
  }
  if (rows.empty()) return failWith(Invalid("未选择导入项"));
  auto stored = insertTasks(call, rows);
  if (!stored) return failWith(stored.error());
  cancel();
  startQueuedTasks(*stored);
  return stored;
}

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
  auto rows = queries_->ListTransferSubtasks(lctx, {user, parentID});
  cancel();
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(fromRow(r));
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

// ---------------------------------------------------------------- desktop

Result<void> TransferService::openTaskPath(const Context& ctx, std::string_view kind, int64_t id) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  const std::string path = Trimmed(task.localPath);
  if (path.empty()) return Fail(Error::Text("path is empty"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(paths::SystemError("stat", path, errno));
  auto* host = opt_.host.get();
  if (!host) return Fail(Error::Text("application not ready"));
  // The file manager shows the path selected in its folder; without one,
  // the folder is opened with its default program. The file itself is
  // never opened.
  return host->RevealPath(path, true);
}

Result<void> TransferService::OpenDownloadPath(const Context& ctx, int64_t id) {
  return openTaskPath(ctx, kKindDownload, id);
}
Result<void> TransferService::OpenUploadPath(const Context& ctx, int64_t id) {
  return openTaskPath(ctx, kKindUpload, id);
}

Result<std::vector<std::string>> TransferService::selectUploadPaths(bool folders) {
  auto* host = opt_.host.get();
  if (!host) return Fail(Error::Text("application not ready"));
  shell::FileDialogOptions o;
  o.title = folders ? "选择要上传的文件夹" : "选择要上传的文件";
  o.choose_directories = folders;
  o.multiple = true;
  o.create_directories = true;
  o.resolve_links = false;
  auto chosen = host->OpenFileDialog(o);
  if (dialogutil::IsCancelled(chosen)) return std::vector<std::string>{};
  return chosen;
}

Result<std::vector<std::string>> TransferService::SelectUploadItems(const Context&) { return selectUploadPaths(false); }
Result<std::vector<std::string>> TransferService::SelectUploadFolders(const Context&) {
  return selectUploadPaths(true);
}

}  // namespace zentora::transfer
