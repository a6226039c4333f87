// Folder walks: a folder task's tree is walked at its source, its folders
// are created at the destination and one child file task is written for
// every file it does not have yet. Each walk runs on its expansion's thread
// with four listers beside it; child rows are written in transactions of
// at most 200, and at least once per listed directory for downloads and
// uploads, so workers start on the first files early.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/transfer/service.h"
#include "services/transfer/walk.h"

namespace zentora::transfer {

namespace {

// Turns one folder task into stored child tasks, for downloads, uploads and imports. An expand
// method claims the folder with beginParentExpansion, checks its root, then gives
// walkDirectoryTree a lister, a processor and a handler for folders that could not be listed.
// Entries become a row and a matching record in a childTaskBatcher; flushChildBatch takes the
// batch to the folder aggregator, which checks the folder's state again, stores the rows,
// registers the children and enqueues the queued ones. Downloads and uploads write while they
// walk, whereas imports collect the whole tree first. Entries the folder already has are skipped,
// so an expansion can be repeated after an interruption.
constexpr size_t kBatchSize = 200;
constexpr int64_t kImportFileLimit = 10000;
// Bounds a single directory listing, not the walk, so a deep tree may take far longer in total.
constexpr auto kImportListTimeout = std::chrono::seconds(30);

std::string Given(std::string_view s) { return std::string(strings::BlankAsEmpty(s)); }

// `remote` comes from normalizeDirPath or joinDirPath, so the processor may append a raw entry
// name to it without adding a separator.
struct RemoteDirectoryNode {
  std::string remote;
  std::filesystem::path local;
};
// The cloud folder `remote` exists before a node is walked: the root's is created ahead of the
// walk, a subfolder's by the lister that found it.
struct LocalDirectoryNode {
  std::filesystem::path local;
  std::string remote;
};
// Unlike in an upload, `target` need not exist while the node is walked; import folders are
// created once the walk has succeeded.
struct ImportDirectoryNode {
  std::string source;
  std::string target;
};
struct LocalEntry {
  std::string name;
  bool isDir = false;
  // Set by the upload lister for a folder whose name is refused or whose cloud folder could not be
  // created, and by the processor for a file's refused name.
  std::optional<Error> problem;  // why this entry cannot be taken
};
// Held in memory until the whole tree is known, so a failed import walk leaves no child rows
// behind.
struct ImportFile {
  std::string name;
  std::string source;
  std::string target;
  int64_t size = 0;
  std::optional<Error> problem;  // a refused entry: written as a failed child
};

// The message of a subfolder that could not be listed or read.
Error unlistedFolder(TaskKind kind, std::string_view path, const Error& why) {
  return Error::Text("无法读取文件夹" + fs::quotedName(lastPathElement(path)) + "：" +
                     resolveTransferErrorMessage(kind, &why));
}

// A local folder's entries in name order; symbolic links to folders are
// left out, so the walk stays inside the chosen tree and cannot loop.
Result<std::vector<LocalEntry>> readLocalFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(paths::SystemError("read folder", dir, ec.value()));
  std::vector<LocalEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(paths::SystemError("read folder", dir, ec.value()));
    const auto& e = *it;
    std::error_code sec;
    const bool link = e.is_symlink(sec);
    const bool dirEntry = e.is_directory(sec);  // follows links
    // A link to a file stays in the list as a file and is later sized through its target. A
    // dangling link stays too: it is no directory, so it reaches the upload processor, fails
    // ::stat there and becomes a failed child.
    if (link && dirEntry) continue;
    out.push_back({e.path().filename().string(), dirEntry && !link, std::nullopt});
  }
  // A failed step can leave the iterator at its end, which finishes the loop normally. Without
  // this check a listing broken off midway would pass for a complete, shorter folder.
  if (ec) return Fail(paths::SystemError("read folder", dir, ec.value()));
  // The iterator promises no order of its own. The comparison is by bytes, so "B" comes before "a"
  // and "file10" before "file2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Status is not set here: flushChildBatchOnAggregator chooses queued or paused at the moment of
// writing, and addFailedChild sets "failed" beforehand. Name, paths and size are the caller's to
// fill in. The retry limit is the constant, not the folder's own value.
db::CreateTransferTaskParams childRow(const TransferTask& folder, int64_t now) {
  db::CreateTransferTaskParams p;
  p.ParentID = folder.id;
  p.UserID = folder.userID;
  p.Kind = columnText(folder.kind);
  p.Domain = folder.domain;
  p.Line = folder.line;
  p.ScopeType = folder.scopeType;
  p.GroupID = folder.groupId;
  p.MaxRetries = kMaxRetries;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

// Builds the in-memory twin of a row, used for events and for registering the child with its
// folder. The id is missing until the row is stored. `shownLocal` is separate because an import
// row's LocalPath holds an encoded payload, not a path to display. ParentID must be set, as
// childRow does.
TransferTask childRecord(const db::CreateTransferTaskParams& p, const std::string& shownLocal) {
  TransferTask t;
  t.parentId = *p.ParentID;
  t.hasParent = true;
  t.kind = parseKind(p.Kind).value_or(TaskKind::kDownload);
  t.name = p.Name;
  t.remotePath = p.RemotePath;
  t.localPath = shownLocal;
  t.domain = p.Domain;
  t.line = p.Line;
  t.scopeType = p.ScopeType;
  t.groupId = p.GroupID;
  t.totalBytes = p.TotalBytes;
  t.status = parseStatus(p.Status).value_or(TaskStatus::kQueued);
  t.errorMsg = p.ErrorMsg;
  t.maxRetries = p.MaxRetries;
  t.createdAt = p.CreatedAt;
  t.updatedAt = p.UpdatedAt;
  t.userID = p.UserID;
  return t;
}

}  // namespace

// rows[i] and records[i] describe the same child: they are added together and cleared together,
// and the new ids are matched to the records by index. Any code that touches one vector must keep
// the other in step.
struct TransferService::childTaskBatcher {
  TransferTask folder;
  std::vector<db::CreateTransferTaskParams> rows;
  std::vector<TransferTask> records;

  explicit childTaskBatcher(TransferTask f) : folder(std::move(f)) {
    rows.reserve(kBatchSize);
    records.reserve(kBatchSize);
  }
};

// ---------------------------------------------------------------- batches

Result<std::vector<int64_t>> TransferService::createChildTasks(const Context& ctx,
                                                               const std::vector<db::CreateTransferTaskParams>& rows) {
  std::vector<int64_t> ids;
  if (rows.empty()) return ids;
  ids.reserve(rows.size());
  // Ids are returned in row order, which the caller relies on. queries_ is built only when there
  // is a database, so a service without one ends in the error below, while a Begin that fails
  // falls through to separate inserts that do not succeed or fail as a unit.
  if (db_) {
    if (auto tx = db_->Begin(ctx)) {
      db::Queries q = queries_->WithTx(**tx);
      for (const auto& r : rows) {
        auto id = q.CreateTransferTask(ctx, r);
        // One refused row undoes the whole batch, so no child is left stored without being
        // registered and announced by the caller.
        if (!id) {
          (void)(*tx)->Rollback();
          return Fail(id.error());
        }
        ids.push_back(*id);
      }
      // On the transaction path the hook is called twice for a batch: here with false, before the
      // commit, and in flushChildBatchOnAggregator with true once the rows are stored.
      if (opt_.on_child_batch) opt_.on_child_batch(ids.size(), false);
      TRY((*tx)->Commit());
      return ids;
    }
  }
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  for (const auto& r : rows) ids.push_back(TRY(queries_->CreateTransferTask(ctx, r)));
  return ids;
}

Result<void> TransferService::flushChildBatch(childTaskBatcher& b) {
  // Lets callers flush without checking first, at the end of a directory or of a walk that found
  // nothing new.
  if (b.rows.empty()) return Ok();
  // On the folder aggregator: no control of the folder runs between the
  // check of its row and the children's commit.
  return folders_.Call(life_, [&] { return flushChildBatchOnAggregator(b); });
}

// Must run on the aggregator, so it is reached through flushChildBatch. On an error the batch is
// left uncleared; the expand methods then stop using it.
Result<void> TransferService::flushChildBatchOnAggregator(childTaskBatcher& b) {
  auto row = queries_->GetTransferTask(own(), b.folder.id);
  if (!row) {
    // A folder row deleted meanwhile counts as a cancel rather than a store error, and no children
    // are written for it.
    if (row.error().Is(ErrorKind::kNoRows)) return Fail(Error::Cancelled());
    return Fail(row.error());
  }
  // The in-memory mark and the stored row can differ for a while, so either one is enough to
  // cancel or pause. With the mark paused and the row still "queued", the children are written
  // paused and are not enqueued.
  const std::optional<TaskStatus> mark = getParentState(b.folder.id);
  const std::optional<TaskStatus> stored = parseStatus(row->Status);
  if (mark == TaskStatus::kCanceled || strings::TrimSpace(row->UserID) != strings::TrimSpace(b.folder.userID) ||
      stored == TaskStatus::kCanceled) {
    return Fail(Error::Cancelled());
  }
  const TaskStatus status =
      (mark == TaskStatus::kPaused || stored == TaskStatus::kPaused) ? TaskStatus::kPaused : TaskStatus::kQueued;
  // A refused entry's child is written failed; the others take the
  // folder's state.
  for (auto& r : b.rows) {
    if (r.Status != statusText(TaskStatus::kFailed)) r.Status = columnText(status);
  }
  for (auto& t : b.records) {
    if (t.status != TaskStatus::kFailed) t.status = status;
  }
  auto ids = TRY(createChildTasks(own(), b.rows));
  if (opt_.on_child_batch) opt_.on_child_batch(ids.size(), true);
  // Events go out only after the rows are stored, so each record announced here carries its real
  // id.
  for (size_t i = 0; i < b.records.size(); ++i) {
    auto& t = b.records[i];
    t.id = ids[i];
    store_.Emit(t);
    if (t.status == TaskStatus::kFailed) {
      // Registered as new, then counted as failed like any child that ends
      // so.
      TransferTask pending = t;
      pending.status = TaskStatus::kQueued;
      registerParentChild(b.folder.id, pending);
      updateParentProgress(t);
      continue;
    }
    // Registration comes before the enqueue: a worker may start the child at once, and its
    // progress must find it already counted in the folder. Paused children are registered too but
    // wait for a resume.
    registerParentChild(b.folder.id, t);
    if (t.status == TaskStatus::kQueued) enqueue(t.id);
  }
  b.rows.clear();
  b.records.clear();
  return Ok();
}

namespace {
// Flushes as soon as the batch is full. With an empty batch, a directory of 450 new files gives
// two flushes of 200 here, and the remaining 50 go with the processor's closing flush.
template <typename Flush>
Result<void> addChild(std::vector<db::CreateTransferTaskParams>& rows, std::vector<TransferTask>& records,
                      db::CreateTransferTaskParams row, TransferTask record, Flush flush) {
  rows.push_back(std::move(row));
  records.push_back(std::move(record));
  if (rows.size() >= kBatchSize) return flush();
  return Ok();
}

// A child that failed before it was written: an entry whose name cannot
// land, or a subfolder that could not be listed. It is written "failed"
// with the reason, so the folder ends failed and the entry is never lost
// without a word.
template <typename Flush>
Result<void> addFailedChild(std::vector<db::CreateTransferTaskParams>& rows, std::vector<TransferTask>& records,
                            db::CreateTransferTaskParams row, const std::string& shownLocal, const Error& why,
                            Flush flush) {
  // Status and message are set before childRecord copies the row, so the record shows the failure
  // too. The flush recognises "failed" on both and leaves them as they are.
  row.Status = columnText(TaskStatus::kFailed);
  row.ErrorMsg = resolveTransferErrorMessage(parseKind(row.Kind).value_or(TaskKind::kDownload), &why);
  auto record = childRecord(row, shownLocal);
  return addChild(rows, records, std::move(row), std::move(record), flush);
}
}  // namespace

// ---------------------------------------------------------------- download

void TransferService::expandFolder(const std::filesystem::path& localRoot, TransferTask folder) {
  // The order matters: the folder is claimed first, a cancel is honoured before anything is
  // created on disk, and only then is the local root made.
  if (folder.id == 0 || !beginParentExpansion(folder)) return;
  if (isParentCanceled(folder.id)) {
    markParentCanceled(folder);
    return;
  }
  if (auto made = paths::MakePrivateDirs(localRoot); !made) {
    failParent(made.error(), folder);
    return;
  }
  childTaskBatcher batch(folder);
  auto flush = [&] { return flushChildBatch(batch); };
  // A failed child for an entry that cannot land or be listed, once.
  auto refuse = [&](const std::string& remote, const std::string& local, const std::string& name,
                    const Error& why) -> Result<void> {
    // Uses the same "remote:" key as the check for ordinary files below, so an entry refused in an
    // earlier expansion does not get a second failed child.
    if (parentChildExists(folder.id, "remote:" + normalizeFilePath(remote))) return Ok();
    auto row = childRow(folder, nowUnix());
    row.Name = name;
    row.RemotePath = remote;
    row.LocalPath = local;
    return addFailedChild(batch.rows, batch.records, std::move(row), local, why, flush);
  };
  std::function<Result<std::vector<fs::FileItem>>(const RemoteDirectoryNode&)> lister =
      [&](const RemoteDirectoryNode& n) -> Result<std::vector<fs::FileItem>> {
    auto list = TRY(fs_->ListFiles(life_, folder.domain, folder.line, n.remote, folder.scopeType, folder.groupId));
    return std::move(list.infos);
  };
  std::function<Result<std::vector<RemoteDirectoryNode>>(const RemoteDirectoryNode&, std::vector<fs::FileItem>&)>
      processor = [&](const RemoteDirectoryNode& n,
                      std::vector<fs::FileItem>& items) -> Result<std::vector<RemoteDirectoryNode>> {
    std::vector<RemoteDirectoryNode> next;
    for (const auto& item : items) {
      if (expansionStopped(folder.id)) return Fail(Error::Cancelled());
      // The name lands as one element of a local path, exactly as listed.
      if (auto landable = sanitizeLocalName(item.name); !landable) {
        // Stored as it would land, so a retry meets the same refusal; a name
        // holding "/" gets no local path at all.
        const bool oneElement = item.name.find('/') == std::string::npos;
        TRY(refuse(n.remote + item.name, oneElement ? n.local.string() + "/" + item.name : "", item.name,
                   landable.error()));
        continue;
      }
      const auto localChild = n.local / item.name;
      if (item.isDir) {
        const std::string remoteDir = joinDirPath(n.remote, item.name);
        // Made as soon as it is listed, so a remote folder without files still arrives. If it
        // cannot be made, the subfolder becomes one failed child and is not walked, while its
        // siblings go on.
        if (auto made = paths::MakePrivateDirs(localChild); !made) {
          TRY(refuse(normalizeFilePath(remoteDir), "", item.name,
                     unlistedFolder(folder.kind, remoteDir, made.error())));
          continue;
        }
        next.push_back({remoteDir, localChild});
        continue;
      }
      const std::string remote = joinFilePath(n.remote, item.name);
      if (parentChildExists(folder.id, "remote:" + normalizeFilePath(remote))) continue;
      auto row = childRow(folder, nowUnix());
      row.Name = item.name;
      row.RemotePath = remote;
      row.LocalPath = localChild.string();
      row.TotalBytes = item.size;
      auto record = childRecord(row, row.LocalPath);
      TRY(addChild(batch.rows, batch.records, std::move(row), std::move(record), flush));
    }
    TRY(flush());
    return next;
  };
  std::function<Result<void>(const RemoteDirectoryNode&, const Error&)> unlisted = [&](const RemoteDirectoryNode& n,
                                                                                       const Error& why) {
    return refuse(normalizeFilePath(n.remote), "", lastPathElement(n.remote),
                  unlistedFolder(folder.kind, n.remote, why));
  };
  auto walked = walkDirectoryTree<RemoteDirectoryNode, fs::FileItem>({normalizeDirPath(folder.remotePath), localRoot},
                                                                     lister, processor, unlisted,
                                                                     [&] { return expansionStopped(folder.id); });
  // The handler for unlisted folders can add failed children after the last directory's flush, so
  // the remainder is written here. After a walk that stopped with an error the remainder is
  // dropped.
  if (walked) walked = flush();
  endExpansion(walked, folder);
}

// ---------------------------------------------------------------- upload

void TransferService::expandUploadFolder(TransferTask folder) {
  if (folder.id == 0 || !beginParentExpansion(folder)) return;
  if (isParentCanceled(folder.id)) {
    markParentCanceled(folder);
    return;
  }
  const std::string cloudRoot = normalizeDirPath(folder.remotePath);
  const std::string localRoot = Given(folder.localPath);
  if (localRoot.empty()) {
    failParent(Error::Text("本地路径不能为空"), folder);
    return;
  }
  struct stat st {};
  // stat follows links, so the chosen root may itself be a link to a folder, although links to
  // folders below it are left out.
  if (::stat(localRoot.c_str(), &st) != 0) {
    failParent(paths::SystemError("stat", localRoot, errno), folder);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    failParent(Error::Text("请选择文件夹"), folder);
    return;
  }
  // Without its cloud root the folder fails as a whole; a subfolder that cannot be created costs
  // only one failed child.
  if (auto made = createCloudFolder(folder, cloudRoot); !made) {
    failParent(made.error(), folder);
    return;
  }
  childTaskBatcher batch(folder);
  auto flush = [&] { return flushChildBatch(batch); };
  auto refuse = [&](const std::string& local, const std::string& remote, const std::string& name,
                    const Error& why) -> Result<void> {
    auto row = childRow(folder, nowUnix());
    row.Name = name;
    row.RemotePath = remote;
    row.LocalPath = local;
    // Built only to ask parentChildKey for the child's key, which needs a task record rather than
    // a row.
    auto probe = childRecord(row, local);
    if (parentChildExists(folder.id, parentChildKey(probe))) return Ok();
    return addFailedChild(batch.rows, batch.records, std::move(row), local, why, flush);
  };
  std::function<Result<std::vector<LocalEntry>>(const LocalDirectoryNode&)> lister =
      [&](const LocalDirectoryNode& n) -> Result<std::vector<LocalEntry>> {
    auto entries = TRY(readLocalFolder(n.local));
    // Cloud folders are created while listing, so a subfolder exists before the processor queues
    // it and before any file inside it can be enqueued. A failure is kept on the entry instead of
    // returned, since returning it would lose the whole directory's listing.
    for (auto& e : entries) {
      if (!e.isDir) continue;
      if (auto named = fs::checkCloudName(e.name); !named) {
        e.problem = named.error();
      } else if (auto made = createCloudFolder(folder, joinDirPath(n.remote, e.name)); !made) {
        e.problem = made.error();
      }
    }
    return entries;
  };
  std::function<Result<std::vector<LocalDirectoryNode>>(const LocalDirectoryNode&, std::vector<LocalEntry>&)>
      processor = [&](const LocalDirectoryNode& n,
                      std::vector<LocalEntry>& entries) -> Result<std::vector<LocalDirectoryNode>> {
    std::vector<LocalDirectoryNode> next;
    for (auto& e : entries) {
      if (expansionStopped(folder.id)) return Fail(Error::Cancelled());
      const auto localChild = n.local / e.name;
      // Folder names were already checked by the lister; this covers the files, and an earlier
      // problem is not overwritten.
      if (!e.problem) {
        if (auto named = fs::checkCloudName(e.name); !named) e.problem = named.error();
      }
      if (e.problem) {
        TRY(refuse(localChild.string(), n.remote + e.name, e.name, *e.problem));
        continue;
      }
      if (e.isDir) {
        next.push_back({localChild, joinDirPath(n.remote, e.name)});
        continue;
      }
      struct stat fst {};
      if (::stat(localChild.c_str(), &fst) != 0) {
        TRY(refuse(localChild.string(), joinFilePath(n.remote, e.name), e.name,
                   paths::SystemError("stat", localChild, errno)));
        continue;
      }
      auto row = childRow(folder, nowUnix());
      row.Name = e.name;
      row.RemotePath = joinFilePath(n.remote, e.name);
      row.LocalPath = localChild.string();
      // Given now, so processFile finds a checksum on the row and needs no extra write before the
      // upload starts.
      row.Checksum = randomTransferChecksum();
      row.TotalBytes = fst.st_size;
      auto record = childRecord(row, row.LocalPath);
      if (parentChildExists(folder.id, parentChildKey(record))) continue;
      TRY(addChild(batch.rows, batch.records, std::move(row), std::move(record), flush));
    }
    TRY(flush());
    return next;
  };
  std::function<Result<void>(const LocalDirectoryNode&, const Error&)> unlisted = [&](const LocalDirectoryNode& n,
                                                                                      const Error& why) {
    const std::string name = n.local.filename().string();
    return refuse(n.local.string(), normalizeFilePath(n.remote), name, unlistedFolder(folder.kind, n.remote, why));
  };
  auto walked = walkDirectoryTree<LocalDirectoryNode, LocalEntry>({std::filesystem::path(localRoot), cloudRoot}, lister,
                                                                  processor, unlisted,
                                                                  [&] { return expansionStopped(folder.id); });
  if (walked) walked = flush();
  endExpansion(walked, folder);
}

// ---------------------------------------------------------------- import

void TransferService::expandImportFolder(TransferTask folder) {
  if (folder.id == 0) return;
  // The row is kept because its LocalPath holds the encoded source options that the walk needs.
  auto row = beginParentExpansion(folder);
  if (!row) return;
  if (isParentCanceled(folder.id)) {
    markParentCanceled(folder);
    return;
  }
  auto decoded = decodeImportTaskPayload(*opt_.secrets, row->LocalPath);
  if (!decoded) {
    failParent(decoded.error(), folder);
    return;
  }
  fs::ImportSourceOptions options = *decoded;
  const std::string type = strings::ToLower(strings::TrimSpace(options.sourceType));
  if (type != "netdisk" && type != "s3" && type != "ssh") {
    failParent(Error::Coded(apperr::kInvalidInput, "导入源类型不支持目录导入"), folder);
    return;
  }
  const std::string sourcePath = importSourcePath(options);
  // The trailing slash marks a directory: "/a/b/" is accepted, "/a/b" is refused.
  if (sourcePath.empty() || !sourcePath.ends_with('/')) {
    failParent(Error::Coded(apperr::kInvalidInput, "导入目录参数无效"), folder);
    return;
  }
  const std::string sourceRoot = normalizeDirPath(sourcePath);
  options = withImportSourcePath(options, sourceRoot);
  const std::string targetRoot = normalizeDirPath(folder.remotePath);
  // A folder is appended while its parent is processed, and the parent was appended earlier, so
  // creating the list from front to back makes parents before their children.
  std::vector<std::string> foldersToCreate{targetRoot};
  std::vector<ImportFile> files;
  std::set<std::string> seen;
  // A file found, or a refused entry, once per target path and within the
  // folder's file limit.
  auto found = [&](ImportFile f) -> Result<void> {
    const std::string key = normalizeFilePath(f.target);
    // parentChildExists covers children of earlier expansions, `seen` those found in this walk. Of
    // two entries with the same target the first is kept.
    if (parentChildExists(folder.id, "remote:" + key) || seen.contains(key)) return Ok();
    seen.insert(key);
    int64_t registered = 0;
    {
      std::lock_guard lock(mu_);
      auto it = parents_.find(folder.id);
      if (it != parents_.end()) registered = it->second.totalChildren;
    }
    // Children already registered count as well as refused entries. With 9,000 registered, 1,000
    // more can be collected; the next new one fails the walk before this expansion has created a
    // folder or written a child.
    if (registered + static_cast<int64_t>(files.size()) >= kImportFileLimit) {
      return Fail(Error::Coded(apperr::kInvalidInput, "当前导入文件数量较多，为保证导入速度，请打包压缩后再导入。"));
    }
    files.push_back(std::move(f));
    return Ok();
  };

  std::function<Result<std::vector<fs::FileItem>>(const ImportDirectoryNode&)> lister =
      [&](const ImportDirectoryNode& n) -> Result<std::vector<fs::FileItem>> {
    auto ctx = life_.ChildWithTimeout(kImportListTimeout);
    auto list = fs_->ListImportSourceDirectory(ctx, withImportSourcePath(options, n.source));
    ctx.Cancel();
    if (!list) return Fail(list.error());
    return std::move(list->infos);
  };
  std::function<Result<std::vector<ImportDirectoryNode>>(const ImportDirectoryNode&, std::vector<fs::FileItem>&)>
      processor = [&](const ImportDirectoryNode& n,
                      std::vector<fs::FileItem>& items) -> Result<std::vector<ImportDirectoryNode>> {
    std::vector<ImportDirectoryNode> next;
    for (const auto& item : items) {
      if (expansionStopped(folder.id)) return Fail(Error::Cancelled());
      const std::string& name = item.name;
      if (auto named = fs::checkCloudName(name); !named) {
        TRY(found({name, n.source + name, n.target + name, 0, named.error()}));
        continue;
      }
      if (item.isDir) {
        auto target = joinDirPath(n.target, name);
        foldersToCreate.push_back(target);
        next.push_back({joinDirPath(n.source, name), target});
        continue;
      }
      // A negative size from the source becomes 0, and processFile asks the source for the size of
      // an import whose total is below 1 before running it.
      TRY(found({name, joinFilePath(n.source, name), joinFilePath(n.target, name), std::max<int64_t>(0, item.size),
                 std::nullopt}));
    }
    return next;
  };
  std::function<Result<void>(const ImportDirectoryNode&, const Error&)> unlisted = [&](const ImportDirectoryNode& n,
                                                                                       const Error& why) {
    // The folder's target joined foldersToCreate when its parent was processed, so it is still
    // created, without contents, beside this failed child.
    return found({lastPathElement(n.target), normalizeFilePath(n.source), normalizeFilePath(n.target), 0,
                  unlistedFolder(folder.kind, n.source, why)});
  };
  auto walked = walkDirectoryTree<ImportDirectoryNode, fs::FileItem>(
      {sourceRoot, targetRoot}, lister, processor, unlisted, [&] { return expansionStopped(folder.id); });
  if (!walked) {
    endExpansion(walked, folder);
    return;
  }
  for (const auto& path : foldersToCreate) {
    if (isParentCanceled(folder.id)) {
      markParentCanceled(folder);
      return;
    }
    // Leaving on shutdown writes no end state here, so resumeParentTasksByKind can take the folder
    // up again at a later start.
    if (stopping_) return;
    if (auto made = createCloudFolder(folder, path); !made) {
      failParent(made.error(), folder);
      return;
    }
  }
  childTaskBatcher batch(folder);
  auto flush = [&] { return flushChildBatch(batch); };
  for (const auto& f : files) {
    if (isParentCanceled(folder.id)) {
      markParentCanceled(folder);
      return;
    }
    if (stopping_) return;
    // Each child carries the full source options pointed at its own file, because a worker decodes
    // them from the child's row alone.
    auto payload = encodeImportTaskPayload(*opt_.secrets, ImportTaskPayload{withImportSourcePath(options, f.source)});
    if (!payload) {
      failParent(payload.error(), folder);
      return;
    }
    auto r = childRow(folder, nowUnix());
    r.Name = f.name;
    r.RemotePath = f.target;
    r.LocalPath = *payload;
    r.TotalBytes = f.size;
    const std::string shown = importPayloadDisplay(*opt_.secrets, r.LocalPath);
    auto record = childRecord(r, shown);
    // addFailedChild builds its own record, with the failure in it, so the one made above serves
    // only the ordinary case. Just one branch runs, so `r` is moved from once.
    auto added = f.problem ? addFailedChild(batch.rows, batch.records, std::move(r), shown, *f.problem, flush)
                           : addChild(batch.rows, batch.records, std::move(r), std::move(record), flush);
    if (!added) {
      endExpansion(added, folder);
      return;
    }
  }
  // Writes the last partial batch, and its result decides how the expansion ends. With no new
  // files the flush succeeds without writing.
  endExpansion(flush(), folder);
}

}  // namespace zentora::transfer
