// The bound operations that add tasks (the three queue operations, with
// the local names of downloads) and those of the desktop (reveal, pickers).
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

Error Invalid(const char* message) { return Error::Coded(apperr::kInvalidInput, message); }

}  // namespace

// What all rows of one queue call share. beginQueueCall fills the checked fields; the queue
// operation then sets now and insertCtx itself, before insertTasks reads them. Without that second
// step the rows would carry time 0 and be stored with no deadline.
struct TransferService::QueueCall {
  std::string user;
  int64_t domain = 0;
  std::string line;
  std::string scopeType;
  int64_t groupID = 0;
  int64_t now = 0;
  Context insertCtx = Context::Background();
};

// Runs the checks common to the three queue operations, before any of them touches the database.
// The order decides which error the caller sees: an empty selection is reported only once user,
// line, domain and scope have passed. Domain 0 is accepted; only negative values count as
// unselected.
Result<TransferService::QueueCall> TransferService::beginQueueCall(const Context&, int64_t domain,
                                                                   const std::string& line,
                                                                   const std::string& scopeType, int64_t groupID,
                                                                   bool empty, const char* emptyMessage) {
  if (!queries_ || !fs_) return Fail(Error::Text("transfer service not initialized"));
  QueueCall call;
  call.user = TRY(store_.RequireCurrentUser());
  call.line = Trimmed(line);
  if (domain < 0 || call.line.empty()) return Fail(Invalid("请先选择区域和线路"));
  auto scope = TRY(normalizeScopeSelection(scopeType, groupID));
  call.scopeType = scope.first;
  call.groupID = scope.second;
  call.domain = domain;
  if (empty) return Fail(Invalid(emptyMessage));
  return call;
}

// Stamps the shared fields on the rows, stores them and returns them as tasks in the same order. A
// transaction passed in is used and committed here, so the caller must not commit it again;
// without one, the method opens its own. With no rows it returns an empty list before any
// transaction is opened or committed.
Result<std::vector<TransferTask>> TransferService::insertTasks(const QueueCall& call,
                                                               std::vector<db::CreateTransferTaskParams>& rows,
                                                               db::Tx* tx) {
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
  std::unique_ptr<db::Tx> own;
  if (!tx) own = TRY(db_->Begin(call.insertCtx));
  db::Tx& in = tx ? *tx : *own;
  const db::Queries q = queries_->WithTx(in);
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& p : rows) ids.push_back(TRY(q.CreateTransferTask(call.insertCtx, p)));
  TRY(in.Commit());
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& p = rows[i];
    // Builds the stored row from the parameters instead of reading it back. The values are
    // positional, and the literal zeros and the empty text repeat what was stamped on the row
    // above, so a change to those starting values has to be made in both places.
    db::TransferTask row{ids[i],      std::nullopt, p.UserID,    p.Kind,     p.Name,      p.RemotePath,
                         p.LocalPath, p.Checksum,   p.Domain,    p.Line,     p.ScopeType, p.GroupID,
                         p.Status,    p.TotalBytes, 0,           0,          0,           p.MaxRetries,
                         "",          p.IsDir,      p.CreatedAt, p.UpdatedAt};
    out.push_back(store_.FromRow(row));
  }
  return out;
}

// Call only after the rows are committed, since a worker may take an ID as soon as it is enqueued.
// Each task is emitted before its work starts. A folder is not enqueued itself; it goes to the
// expansion instead.
void TransferService::startQueuedTasks(const std::vector<TransferTask>& tasks) {
  for (const auto& task : tasks) {
    store_.Emit(task);
    if (task.isDir) {
      setParentMeta(task);
      startParentExpansion(task);
    } else {
      enqueue(task.id);
    }
  }
}

// Finds a free local path, trying the plain name as number 0 and numbered names after it, up to
// 9999. On success the path stays in reserved_names_ and the caller must release it; on failure
// nothing stays reserved. Example: with next at 0, the plain name on disk and number 1 free, it
// returns number 1 and sets next to 2.
Result<std::filesystem::path> TransferService::chooseLocalFile(const db::Queries& q, const Context& ctx,
                                                               const std::filesystem::path& dir,
                                                               const std::string& name, int& next) {
  for (int n = next; n < 10000; ++n) {
    auto candidate = TRY(localChildPath(dir, n == 0 ? name : numberedName(name, n)));
    const std::string key = candidate.string();
    {
      std::lock_guard lock(names_mu_);
      // The name is held by another item or call, so it is skipped without a release, which would
      // drop the other holder's reservation. Reserving before the checks below means two
      // concurrent calls can't both find the same name free.
      if (!reserved_names_.insert(key).second) continue;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken. The name with
    // ".part" added must be free as well.
    bool taken = std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) ||
                 std::filesystem::exists(std::filesystem::symlink_status(key + ".part", ec));
    if (!taken) {
      // A download that is still waiting may have no file on disk yet, so the stored tasks are
      // asked too. The query runs without names_mu_ held, as the reservation already keeps the
      // name.
      auto used = q.CountUnfinishedTransferTasksByLocalPath(ctx, columnText(TaskKind::kDownload), key);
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

// Erases by the same string form that chooseLocalFile inserted. A path that is not reserved is
// ignored.
void TransferService::releaseLocalName(const std::filesystem::path& path) {
  std::lock_guard lock(names_mu_);
  reserved_names_.erase(path.string());
}

// Turns the requests into download rows, choosing a local path for each, then stores them in one
// transaction and starts them. One failing item fails the whole call and nothing is stored. Items
// with a blank path are skipped, and if all are skipped the call succeeds with an empty list.
Result<std::vector<TransferTask>> TransferService::QueueDownloads(const Context& ctx, int64_t domain,
                                                                  const std::string& line,
                                                                  const std::vector<DownloadRequest>& items,
                                                                  const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择下载项"));
  const auto dir = TRY(resolveDownloadDir());
  call.now = nowUnix();
  auto insertCtx = ctx.ChildWithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  // The names are checked against the stored tasks inside the transaction
  // that stores this call's rows: one hold of the connection for the whole
  // call, and no task stored meanwhile can take a name chosen here.
  auto tx = db_->Begin(insertCtx);
  // The release helper does not exist yet, so the context is cancelled by hand here.
  if (!tx) {
    insertCtx.Cancel();
    return Fail(tx.error());
  }
  const db::Queries inTx = queries_->WithTx(**tx);
  std::vector<db::CreateTransferTaskParams> rows;
  // The names chosen for this call stay reserved until its rows are
  // stored (or given up), so no two items and no concurrent call take the
  // same one.
  std::vector<std::filesystem::path> reserved;
  // Per local name, the first number not yet taken by this call: the
  // numbers below it are this call's own, so many items of one name cost
  // one try each instead of one per earlier item.
  std::unordered_map<std::string, int> nextNumber;
  // Every return after this point must run this first, or the chosen names would stay blocked for
  // later calls.
  auto release = [&] {
    for (const auto& path : reserved) releaseLocalName(path);
    reserved.clear();
    insertCtx.Cancel();
  };
  for (const auto& item : items) {
    if (strings::TrimSpace(item.path).empty()) continue;
    const std::string remote = item.isDir ? normalizeDirPath(item.path) : normalizeFilePath(item.path);
    if (remote.empty()) continue;
    std::string name(strings::BlankAsEmpty(item.name));
    if (name.empty()) name = lastPathElement(remote);
    std::filesystem::path local;
    if (item.isDir) {
      auto root = chooseFolderRoot(inTx, insertCtx, dir, name, remote);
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
        // localName now holds the outcome for the path's last element, so the given name is
        // sanitized again to report the error that belongs to it.
        auto refused = sanitizeLocalName(name);
        release();
        return Fail(refused.error());
      }
      // A name not seen before starts at 0, because the map creates the entry with that value.
      // Three items called "a.txt" in an empty folder with no matching tasks get numbers 0, 1 and
      // 2, and leave the entry at 3.
      auto chosen = chooseLocalFile(inTx, insertCtx, dir, *localName, nextNumber[*localName]);
      if (!chosen) {
        release();
        return Fail(chosen.error());
      }
      local = *chosen;
      reserved.push_back(local);
    }
    db::CreateTransferTaskParams p;
    p.Kind = kKindDownload;
    // The task keeps the requested name, even where the local file had to take a sanitized or
    // numbered one.
    p.Name = name;
    p.RemotePath = remote;
    p.LocalPath = local.string();
    // Folders start as preparing because startQueuedTasks expands them rather than queueing them.
    p.Status = columnText(item.isDir ? TaskStatus::kPreparing : TaskStatus::kQueued);
    p.TotalBytes = item.size;
    p.IsDir = item.isDir ? 1 : 0;
    rows.push_back(std::move(p));
  }
  auto stored = insertTasks(call, rows, tx->get());
  // Released only after the insert: from then on the committed rows guard the names, through the
  // count of unfinished tasks in chooseLocalFile.
  release();
  if (!stored) return Fail(stored.error());
  startQueuedTasks(*stored);
  return stored;
}

// Checks each local path and derives its remote path under the target folder. No transaction is
// open during these file checks; insertTasks opens one for the finished rows. As with downloads,
// blank paths are skipped and may leave an empty, successful result.
Result<std::vector<TransferTask>> TransferService::QueueUploads(const Context& ctx, int64_t domain,
                                                                const std::string& line, const std::string& targetPath,
                                                                const std::vector<UploadRequest>& items,
                                                                const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择上传项"));
  const std::string target = normalizeDirPath(targetPath);
  call.now = nowUnix();
  auto insertCtx = ctx.ChildWithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  std::vector<db::CreateTransferTaskParams> rows;
  for (const auto& item : items) {
    const std::string path = Trimmed(item.path);
    if (path.empty()) continue;
    struct stat st {};
    // stat follows links, so a link to a folder is queued as a folder. The first path that can't
    // be read ends the call before anything is stored.
    if (::stat(path.c_str(), &st) != 0) {
      insertCtx.Cancel();
      return Fail(paths::SystemError("stat", path, errno));
    }
    std::filesystem::path local(path);
    std::string name = local.filename().string();
    // A trailing slash leaves the last element empty: "/a/b/" has no file name, so the parent
    // "/a/b" supplies "b".
    if (name.empty()) name = local.parent_path().filename().string();
    const bool isDir = S_ISDIR(st.st_mode);
    db::CreateTransferTaskParams p;
    p.Kind = kKindUpload;
    p.Name = name;
    p.LocalPath = path;
    if (isDir) {
      p.RemotePath = joinDirPath(target, name);
      p.Status = columnText(TaskStatus::kPreparing);
      p.IsDir = 1;
    } else {
      // The value is random and not computed from the file's content, so it can't be used to
      // compare files.
      p.Checksum = randomTransferChecksum();
      p.RemotePath = joinFilePath(target, name);
      p.Status = columnText(TaskStatus::kQueued);
      // The size at the time of queueing; a folder's total is left at its default here.
      p.TotalBytes = st.st_size;
    }
    rows.push_back(std::move(p));
  }
  auto stored = insertTasks(call, rows);
  insertCtx.Cancel();
  if (!stored) return Fail(stored.error());
  startQueuedTasks(*stored);
  return stored;
}

// Looks up the size of a netdisk source by listing its folder and matching the name. A result of 0
// means unknown, not an empty file. err is set only when the scope is invalid or the listing
// fails, so the caller must test it before using the result.
int64_t TransferService::resolveImportSourceFileSize(const Context& ctx, const fs::ImportSourceOptions& o,
                                                     Result<void>& err) {
  if (strings::ToLower(strings::TrimSpace(o.sourceType)) != "netdisk" || !fs_) return 0;
  const std::string source = normalizeFilePath(o.netdiskPath);
  // A trailing slash marks a folder, which has no single size. The test uses the path as given,
  // not the normalized one.
  if (source.empty() || strings::TrimSpace(o.netdiskPath).ends_with('/')) return 0;
  const std::string line = Trimmed(o.netdiskLine);
  if (line.empty() || o.netdiskDomain < 0) return 0;
  auto scope = normalizeScopeSelection(o.netdiskScopeType, o.netdiskTeamID);
  if (!scope) {
    err = Fail(scope.error());
    return 0;
  }
  // For "/docs/a.bin" the slash is at 5, giving folder "/docs/" and name "a.bin". Without a slash,
  // npos + 1 wraps to 0, so the folder part is empty and the whole path is the name.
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
    // Both names are compared trimmed, and a folder of the same name is passed over. A negative
    // size is returned as 0, that is, unknown.
    if (Trimmed(entry.name) == name && !entry.isDir) return entry.size >= 0 ? entry.size : 0;
  }
  return 0;
}

// Builds import rows whose file sizes come from the first source that knows one: the request, the
// netdisk listing, then the file service. If none does, the size stays 0 and the import is queued
// all the same. A lookup that fails, rather than finding nothing, fails the whole call.
Result<std::vector<TransferTask>> TransferService::QueueImports(const Context& ctx, int64_t domain,
                                                                const std::string& line,
                                                                const std::vector<ImportRequest>& items,
                                                                const std::string& scopeType, int64_t groupID) {
  auto call = TRY(beginQueueCall(ctx, domain, line, scopeType, groupID, items.empty(), "未选择导入项"));
  call.now = nowUnix();
  auto insertCtx = ctx.ChildWithTimeout(opt_.insert_timeout);
  call.insertCtx = insertCtx;
  std::vector<db::CreateTransferTaskParams> rows;
  // Failures from here on return through this, so the insert context is cancelled on each of those
  // paths.
  auto failWith = [&](Error e) -> Result<std::vector<TransferTask>> {
    insertCtx.Cancel();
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
    auto payload = encodeImportTaskPayload(*opt_.secrets, ImportTaskPayload{item.options});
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
        // Each lookup gets its own time limit, and its context is cancelled before the result is
        // examined, so neither outcome leaves it open.
        auto sctx = ctx.ChildWithTimeout(opt_.import_size_timeout);
        auto found = fs_->ResolveImportSourceSize(sctx, item.options);
        sctx.Cancel();
        if (!found) return failWith(found.error());
        if (*found >= 1) size = *found;
      }
    }
    db::CreateTransferTaskParams p;
    p.Kind = kKindImport;
    p.Name = name;
    p.RemotePath = target;
    // For imports this column holds the encoded source options, not a path on disk. Code that
    // reads LocalPath has to look at the kind first.
    p.LocalPath = *payload;
    p.Status = columnText(isDir ? TaskStatus::kPreparing : TaskStatus::kQueued);
    p.TotalBytes = size;
    p.IsDir = isDir ? 1 : 0;
    rows.push_back(std::move(p));
  }
  // Unlike the other two operations, an import call whose items were all skipped is an error, the
  // same one as for an empty selection.
  if (rows.empty()) return failWith(Invalid("未选择导入项"));
  // The transaction opens only now, so none is held while the sizes are looked up.
  auto stored = insertTasks(call, rows);
  if (!stored) return failWith(stored.error());
  insertCtx.Cancel();
  startQueuedTasks(*stored);
  return stored;
}

// ---------------------------------------------------------------- desktop

Result<void> TransferService::openTaskPath(const Context& ctx, TaskKind kind, int64_t id) {
  TransferTask task = TRY(readTask(ctx, kind, id, true));
  const std::string path = Trimmed(task.localPath);
  if (path.empty()) return Fail(Error::Text("path is empty"));
  struct stat st {};
  // Checked before the host is asked, so a file that was moved or deleted gives the caller the
  // system's error for that path.
  if (::stat(path.c_str(), &st) != 0) return Fail(paths::SystemError("stat", path, errno));
  auto* host = opt_.host.get();
  if (!host) return Fail(Error::Text("application not ready"));
  // The file manager shows the path selected in its folder; without one,
  // the folder is opened with its default program. The file itself is
  // never opened.
  return host->RevealPath(path, true);
}

Result<void> TransferService::OpenDownloadPath(const Context& ctx, int64_t id) {
  return openTaskPath(ctx, TaskKind::kDownload, id);
}
Result<void> TransferService::OpenUploadPath(const Context& ctx, int64_t id) {
  return openTaskPath(ctx, TaskKind::kUpload, id);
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
  // Closing the dialog without a choice is a normal result: the caller gets an empty list, not an
  // error. Other failures pass through unchanged.
  if (dialogutil::IsCancelled(chosen)) return std::vector<std::string>{};
  return chosen;
}

Result<std::vector<std::string>> TransferService::SelectUploadItems(const Context&) { return selectUploadPaths(false); }
Result<std::vector<std::string>> TransferService::SelectUploadFolders(const Context&) {
  return selectUploadPaths(true);
}

}  // namespace zentora::transfer
