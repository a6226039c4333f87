// Folder expansion: where a download folder's files go, the start of a
// folder's walk on a thread of its own, the cloud folders an upload creates
// and the end of a walk, which stores the folder's totals. The walks
// themselves are in service_walks.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "internal/logger/logger.h"
#include "services/fs/names.h"
#include "services/transfer/service.h"
#include "services/transfer/walk.h"

namespace zentora::transfer {

namespace {

std::string Given(std::string_view s) { return std::string(strings::BlankAsEmpty(s)); }

// The folder's local name: its given name, else the last element of its
// cloud path; empty when neither can be a local name.
std::string folderLocalName(std::string_view name, std::string_view remotePath) {
  for (const auto& candidate : {Given(name), lastPathElement(normalizeDirPath(remotePath))}) {
    if (sanitizeLocalName(candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::filesystem::path downloadFolderRoot(const std::filesystem::path& downloadDir, std::string_view name,
                                         std::string_view remotePath) {
  const std::string local = folderLocalName(name, remotePath);
  return local.empty() ? downloadDir : downloadDir / local;
}

Result<std::filesystem::path> TransferService::chooseFolderRoot(const db::Queries& q, const Context& ctx,
                                                                const std::filesystem::path& dir, std::string_view name,
                                                                std::string_view remotePath) {
  const std::string base = folderLocalName(name, remotePath);
  if (base.empty()) return dir;
  TRY(paths::MakePrivateDirs(dir));
  for (int n = 0; n < 10000; ++n) {
    const auto candidate = (dir / (n == 0 ? base : base + " (" + std::to_string(n) + ")")).lexically_normal();
    {
      std::lock_guard lock(names_mu_);
      if (reserved_names_.contains(candidate.string())) continue;
    }
    // Creating the folder is the claim: whoever creates it first owns it,
    // and anything already there (a folder, a file, a link) stays the
    // user's.
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(paths::SystemError("mkdir", candidate, errno));
    }
    auto used = q.CountUnfinishedTransferTasksByLocalPath(ctx, columnText(TaskKind::kDownload), candidate.string());
    if (used && *used == 0) return candidate;
    std::error_code ec;
    std::filesystem::remove(candidate, ec);
    if (!used) return Fail(used.error());
  }
  return Fail(Error::Text("no free local folder name"));
}

Result<std::filesystem::path> TransferService::retryFolderRoot(const Context& ctx, const std::filesystem::path& dir,
                                                               const TransferTask& folder) {
  const std::filesystem::path stored(Given(folder.localPath));
  if (!stored.empty() && stored.parent_path().lexically_normal() == dir.lexically_normal()) return stored;
  if (!stored.empty() && stored.lexically_normal() == dir.lexically_normal()) return stored;
  return chooseFolderRoot(*queries_, ctx, dir, folder.name, folder.remotePath);
}

// ---------------------------------------------------------------- start

void TransferService::spawnExpansion(std::function<void()> body) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  if (auto spawned = expansions_.Spawn(std::move(body)); !spawned && logger::Default()) {
    logger::Error("transfer_expansion_not_started", json::Value{{"error", spawned.error().Text()}});
  }
}

void TransferService::startParentExpansion(const TransferTask& folder, const std::filesystem::path& localRoot) {
  if (!folder.isDir || folder.hasParent || !queries_) return;
  auto reserved = folders_.Call(life_, [&]() -> Result<void> {
    TRY(queries_->GetTransferTask(own(), folder.id));
    reserveParentExpansionOnAggregator(folder);
    return Ok();
  });
  if (reserved) launchExpansion(folder, localRoot);
}

void TransferService::launchExpansion(const TransferTask& folder, const std::filesystem::path& localRoot) {
  TransferTask copy = folder;
  if (copy.kind == TaskKind::kDownload) {
    // A folder expanded again goes on where it was first placed: its stored
    // local path is its root.
    std::filesystem::path root = localRoot;
    if (root.empty()) root = Given(copy.localPath);
    if (root.empty()) {
      auto dir = resolveDownloadDir();
      if (!dir) {
        spawnExpansion([this, copy, err = dir.error()]() mutable { failParent(err, copy); });
        return;
      }
      root = downloadFolderRoot(*dir, copy.name, copy.remotePath);
    }
    spawnExpansion([this, copy, root]() mutable { expandFolder(root, copy); });
  } else if (copy.kind == TaskKind::kUpload) {
    spawnExpansion([this, copy]() mutable { expandUploadFolder(copy); });
  } else if (copy.kind == TaskKind::kImport) {
    spawnExpansion([this, copy]() mutable { expandImportFolder(copy); });
  }
}

void TransferService::reserveParentExpansionOnAggregator(const TransferTask& folder) {
  ensureParentAggregate(folder.id);
  std::lock_guard lock(mu_);
  auto& a = parents_[folder.id];
  if (a.meta.id == 0) a.meta = folder;
  a.expanding = true;
}

std::optional<db::TransferTask> TransferService::beginParentExpansion(TransferTask& folder) {
  auto begun = folders_.Call(
      life_, [&]() -> Result<std::optional<db::TransferTask>> { return beginParentExpansionOnAggregator(folder); });
  return begun ? std::move(*begun) : std::nullopt;
}

std::optional<db::TransferTask> TransferService::beginParentExpansionOnAggregator(TransferTask& folder) {
  auto row = queries_->GetTransferTask(own(), folder.id);
  if (!row) {
    if (row.error().Is(ErrorKind::kNoRows)) {
      clearParentAggregate(folder.id, false);
    } else {
      failParentOnAggregator(row.error(), folder);
    }
    return std::nullopt;
  }
  reserveParentExpansionOnAggregator(folder);
  std::lock_guard lock(mu_);
  auto& a = parents_[folder.id];
  if (a.enumerating) return std::nullopt;
  a.expanding = true;
  a.enumerating = true;
  a.errorMsg.clear();
  auto m = parent_state_.find(folder.id);
  if (m != parent_state_.end() && m->second == TaskStatus::kFailed) parent_state_.erase(m);
  return *row;
}

bool TransferService::expansionStopped(int64_t id) { return stopping_ || isParentCanceled(id); }

// ---------------------------------------------------------------- cloud folders

Result<void> TransferService::createCloudFolder(const TransferTask& folder, const std::string& path) {
  auto made = fs_->CreateFolder(life_, folder.domain, folder.line, path, folder.scopeType, folder.groupId);
  if (made || isAlreadyExistsError(&made.error())) return Ok();
  // An instance's file system answers an existing folder in its own words;
  // a folder that lists after the failed creation exists.
  if (folder.scopeType == "instance" &&
      fs_->ListFiles(life_, folder.domain, folder.line, path, folder.scopeType, folder.groupId)) {
    return Ok();
  }
  return made;
}

// ---------------------------------------------------------------- ends

void TransferService::endExpansion(const Result<void>& walked, TransferTask& folder) {
  if (stopping_) return;  // the folder stays "preparing" and is expanded again at the next start
  if (!walked) {
    if (walked.error().Is(ErrorKind::kCancelled) && isParentCanceled(folder.id)) {
      markParentCanceled(folder);
    } else {
      failParent(walked.error(), folder);
    }
    return;
  }
  // A walk whose last listings were under way when the folder was
  // cancelled ends without meeting a check: the cancel still ends it.
  if (isParentCanceled(folder.id)) {
    markParentCanceled(folder);
    return;
  }
  auto finished = finishParentExpansion(folder);
  if (!finished) failParent(finished.error(), folder);
}

Result<void> TransferService::finishParentExpansion(TransferTask& folder) {
  return folders_.Call(life_, [&] { return finishParentExpansionOnAggregator(folder); });
}

Result<void> TransferService::finishParentExpansionOnAggregator(TransferTask& folder) {
  auto row = queries_->GetTransferTask(own(), folder.id);
  if (!row) {
    if (!row.error().Is(ErrorKind::kNoRows)) return Fail(row.error());
    clearParentAggregate(folder.id, false);  // cleared meanwhile: nothing of it stays
    return Ok();
  }
  int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(folder.id);
    if (it == parents_.end()) return Ok();
    total = it->second.totalBytes;
  }
  // The totals are stored before the folder stops deriving "preparing": a
  // child's report that then derives the folder's end finds them stored.
  TRY(store_.WriteTotals(own(), {total, nowUnix(), folder.id}));
  {
    std::lock_guard lock(mu_);
    auto it = parents_.find(folder.id);
    if (it == parents_.end()) return Ok();
    it->second.expanding = false;
    it->second.enumerating = false;
    it->second.meta.totalBytes = total;
  }
  refreshParentOnAggregator(folder.id);
  return Ok();
}

}  // namespace zentora::transfer
