// Construction, the mapping of rows to records, ownership by the signed-in
// user, events, and the guarded writes of task state.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "binding/host.h"
#include "internal/appconfig/store.h"
#include "internal/apperr/apperr.h"
#include "internal/logger/logger.h"
#include "internal/power/guard.h"
#include "services/app/events.h"
#include "services/transfer/service.h"

namespace zentora::transfer {

TransferService::TransferService(std::shared_ptr<db::Database> database, std::shared_ptr<appconfig::Store> config,
                                 std::unique_ptr<FileOperations> files, TransferOptions options)
    : db_(std::move(database)),
      config_(std::move(config)),
      fs_(std::move(files)),
      opt_(std::move(options)),
      clock_(opt_.clock ? opt_.clock : &Clock::System()),
      scheduler_(opt_.queue_capacity, opt_.slot_wait, [this] { return concurrencyLimit(); }),
      speed_(clock_, opt_.speed_window, opt_.speed_hold),
      emit_gate_(clock_, opt_.emit_interval),
      persist_gate_(clock_, opt_.persist_interval),
      folder_persist_gate_(clock_, opt_.parent_persist_interval),
      wake_(clock_, opt_.wake_warn_interval),
      life_scope_(Context::Background().Child()),
      life_(life_scope_.ctx()) {
  if (db_) queries_.emplace(*db_);
  if (!opt_.emit) {
    opt_.emit = [host = opt_.host](const TransferEvent& e) { shell::Emit(host.get(), app::kEventTransferUpdate, e); };
  }
  if (!opt_.make_guard) opt_.make_guard = [](const std::string& reason) { return power::NewGuard(nullptr, reason); };
  if (!opt_.home_dir) opt_.home_dir = [] { return paths::HomeDir(); };
  opt_.secrets = secret::OrDefault(std::move(opt_.secrets));
}

TransferService::~TransferService() {
  Shutdown();
  folders_.Stop();
}

void TransferService::Shutdown() {
  if (stopping_) return;
  // The folder reports sent so far land before the engine's life ends, as
  // they would have had their senders waited for them.
  (void)folders_.Drain(Context::Background());
  if (stopping_.exchange(true)) return;
  life_scope_.Cancel();
  {
    std::lock_guard lock(life_mu_);
    life_cv_.notify_all();
  }
  scheduler_.Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // No expansion starts once stopping_ is seen under threadsMu_.
  { std::lock_guard lock(threads_mu_); }
  expansions_.JoinAll();
}

void TransferService::removeLeftoverTemporaries(const std::string& user) {
  if (!queries_ || user.empty()) return;
  // The task files' names, by folder.
  std::map<std::filesystem::path, std::set<std::string>> names;
  auto add = [&](const db::TransferTask& row) {
    if (row.IsDir != 0 || row.LocalPath.empty()) return;
    const std::filesystem::path local(row.LocalPath);
    names[local.parent_path()].insert(local.filename().string());
  };
  {
    auto ctx = life_.ChildWithTimeout(opt_.row_timeout);
    auto top = queries_->ListTransferTasksByKind(ctx, {user, columnText(TaskKind::kDownload)});
    if (top) {
      for (const auto& row : *top) {
        add(row);
        if (row.IsDir == 0) continue;
        if (auto children = queries_->ListTransferSubtasks(ctx, {user, row.ID})) {
          for (const auto& child : *children) add(child);
        }
      }
    }
    ctx.Cancel();
  }
  // The temporary form of the record's atomic write: "<name>.part.info"
  // followed by ".tmp-" and decimal digits.
  constexpr std::string_view kRecord = ".part.info.tmp-";
  for (const auto& [folder, files] : names) {
    if (stopping_) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto at = name.rfind(kRecord);
      if (at == std::string::npos || at == 0) continue;
      const std::string_view digits = std::string_view(name).substr(at + kRecord.size());
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      if (!files.contains(name.substr(0, at))) continue;
      std::error_code rm;
      if (std::filesystem::is_regular_file(it->symlink_status(rm)) && std::filesystem::remove(it->path(), rm)) {
        logger::Info("transfer_leftover_removed", {{"path", it->path().string()}});
      }
    }
  }
}

TransferTask TransferService::fromRow(const db::TransferTask& row) const {
  TransferTask t;
  t.id = row.ID;
  t.parentId = row.ParentID.value_or(0);
  t.hasParent = row.ParentID.has_value();
  // Rows hold only the texts this engine writes; a text it does not know
  // (a row from elsewhere) reads as a download that failed.
  t.kind = parseKind(row.Kind).value_or(TaskKind::kDownload);
  t.name = row.Name;
  t.remotePath = row.RemotePath;
  t.localPath = row.Kind == kKindImport ? importPayloadDisplay(*opt_.secrets, row.LocalPath) : row.LocalPath;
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

std::string TransferService::currentUserID() const {
  if (!config_) return "";
  auto v = config_->Get("auth.user_id");
  return v ? std::string(strings::TrimSpace(*v)) : "";
}

Result<std::string> TransferService::requireCurrentUserID() const {
  auto user = currentUserID();
  if (user.empty()) return Fail(Error::Coded(apperr::kUnauthorized, "未登录，请重新登录"));
  return user;
}

void TransferService::assignUnownedTasks(const Context& ctx, const std::string& user) {
  auto u = std::string(strings::TrimSpace(user));
  if (u.empty() || !queries_) return;
  (void)queries_->AssignUnownedTransferTasksUserID(ctx, u);
}

bool TransferService::isCurrentUserTaskUserID(const std::string& owner) const {
  auto o = strings::TrimSpace(owner);
  return !o.empty() && o == currentUserID();
}

Result<void> TransferService::ensureCurrentUserRow(const db::TransferTask& row) const {
  if (isCurrentUserTaskUserID(row.UserID)) return Ok();
  return Fail(Error::NoRows());
}

Result<db::TransferTask> TransferService::readOwnRow(const Context& ctx, int64_t id) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  auto rctx = ctx.ChildWithTimeout(opt_.row_timeout);
  auto row = queries_->GetTransferTask(rctx, id);
  rctx.Cancel();
  if (!row) return Fail(row.error());
  TRY(ensureCurrentUserRow(*row));
  return *row;
}

void TransferService::emit(const TransferTask& task) {
  if (!isCurrentUserTaskUserID(task.userID)) return;
  opt_.emit(TransferEvent{task.kind, task});
}

Result<void> TransferService::persistTaskProgress(const Context& ctx, const db::UpdateTransferTaskProgressParams& p) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  return persistTransferWrite(
      ctx, p.ID, p.Status, [&](const Context& c) { return queries_->UpdateTransferTaskProgress(c, p); }, opt_.persist);
}

Result<bool> TransferService::persistTaskProgressIf(const Context& ctx, const db::UpdateTransferTaskProgressParams& p,
                                                    TaskStatus expected) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  int64_t changed = 0;
  TRY(persistTransferWrite(
      ctx, p.ID, p.Status,
      [&](const Context& c) -> Result<void> {
        changed = TRY(queries_->UpdateTransferTaskProgressIfStatus(c, p, columnText(expected)));
        return Ok();
      },
      opt_.persist));
  return changed > 0;
}

Result<bool> TransferService::persistTaskRetryIf(const Context& ctx, const db::UpdateTransferTaskRetryParams& p,
                                                 TaskStatus expected) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  int64_t changed = 0;
  TRY(persistTransferWrite(
      ctx, p.ID, p.Status,
      [&](const Context& c) -> Result<void> {
        changed = TRY(queries_->UpdateTransferTaskRetryIfStatus(c, p, columnText(expected)));
        return Ok();
      },
      opt_.persist));
  return changed > 0;
}

Result<void> TransferService::persistTaskTotals(const Context& ctx, const db::UpdateTransferTaskTotalsParams& p) {
  if (!queries_) return Fail(Error::Text("transfer store not initialized"));
  return persistTransferWrite(
      ctx, p.ID, "totals", [&](const Context& c) { return queries_->UpdateTransferTaskTotals(c, p); }, opt_.persist);
}

Result<bool> TransferService::transition(const Context& ctx, TransferTask& task, TaskStatus expected, TaskStatus status,
                                         const std::string& errorMsg) {
  std::lock_guard lock(stateLock(task.id));
  const int64_t now = nowUnix();
  db::UpdateTransferTaskProgressParams p{task.transferredBytes, 0, columnText(status), errorMsg, now, task.id};
  bool changed = TRY(persistTaskProgressIf(ctx, p, expected));
  if (!changed) return false;
  task.speedBps = 0;
  task.status = status;
  task.errorMsg = errorMsg;
  task.updatedAt = now;
  emit(task);
  return true;
}

}  // namespace zentora::transfer
