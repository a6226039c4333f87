// Construction, shut-down and the removal of leftover temporary files.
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

namespace {

// The sender of "transfer:update": the options' own, else the desktop's.
std::function<void(const TransferEvent&)> EmitterOf(const TransferOptions& options) {
  if (options.emit) return options.emit;
  return [host = options.host](const TransferEvent& e) { shell::Emit(host.get(), app::kEventTransferUpdate, e); };
}

// The options with a secret manager: the given one, else one of the default key file.
TransferOptions WithSecrets(TransferOptions options) {
  options.secrets = secret::OrDefault(std::move(options.secrets));
  return options;
}

}  // namespace

TransferService::TransferService(std::shared_ptr<db::Database> database, std::shared_ptr<appconfig::Store> config,
                                 std::unique_ptr<FileOperations> files, TransferOptions options)
    : db_(std::move(database)),
      config_(std::move(config)),
      fs_(std::move(files)),
      opt_(WithSecrets(std::move(options))),
      clock_(opt_.clock ? opt_.clock : &Clock::System()),
      store_(db_, config_, clock_, opt_.persist, opt_.row_timeout, EmitterOf(opt_), opt_.secrets),
      scheduler_(opt_.queue_capacity, opt_.slot_wait, [this] { return concurrencyLimit(); }),
      speed_(clock_, opt_.speed_window, opt_.speed_hold),
      emit_gate_(clock_, opt_.emit_interval),
      persist_gate_(clock_, opt_.persist_interval),
      folder_persist_gate_(clock_, opt_.parent_persist_interval),
      wake_(clock_, opt_.wake_warn_interval),
      life_scope_(Context::Background().Child()),
      life_(life_scope_.ctx()) {
  if (db_) queries_.emplace(*db_);
  if (!opt_.make_guard) opt_.make_guard = [](const std::string& reason) { return power::NewGuard(nullptr, reason); };
  if (!opt_.home_dir) opt_.home_dir = [] { return paths::HomeDir(); };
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

}  // namespace zentora::transfer
