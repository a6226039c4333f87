// The transfer engine over a real SQLite file and settings store, driving
// the real cloud file service against the region file server stand-in; the
// last status of every task is kept from its events.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "fs/fs_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "services/transfer/service.h"

namespace zentora::transfer::testing {

using namespace std::chrono_literals;

inline constexpr const char* kStandinUser = "10001";

class EngineOverStandin : public fs::testing::FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    static zentora::testing::TempDir keys;
    ::setenv("ZENTORA_SECRET_KEY_FILE", (keys.path() / "k.key").c_str(), 1);
    auto opened = db::OpenAt(ctx_, local_ / "data.db");
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    auto store = appconfig::Store::New(ctx_, db::Queries(*db_));
    ASSERT_TRUE(store);
    config_ = std::move(*store);
    ASSERT_TRUE(config_->Set(ctx_, "auth.user_id", kStandinUser));
    ASSERT_TRUE(config_->Set(ctx_, "setting.download_dir", (local_ / "Downloads").string()));
    ASSERT_TRUE(config_->Set(ctx_, "setting.transfer_concurrency", "5"));
    svc();
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    FsServiceTest::TearDown();
  }

  TransferService& Engine(TransferOptions options) {
    engine_ = std::make_shared<TransferService>(db_, config_, NewCloudFileOperations(svc_), std::move(options));
    return *engine_;
  }

  // The engine with the last status of every task kept from its events.
  TransferService& RecordingEngine() {
    TransferOptions options;
    options.emit = [this](const TransferEvent& e) {
      std::lock_guard lock(events_mu_);
      last_[e.task.id] = statusText(e.task.status);
      seen_[e.task.id] += std::string(statusText(e.task.status)) + "(" + std::to_string(e.task.transferredBytes) +
                          (e.task.errorMsg.empty() ? "" : " " + e.task.errorMsg) + ") ";
      events_cv_.notify_all();
    };
    return Engine(options);
  }
  // Waits until the last statuses satisfy `done`.
  bool WaitLast(const std::function<bool(std::map<int64_t, std::string>& last)>& done, std::chrono::seconds limit) {
    std::unique_lock lock(events_mu_);
    return events_cv_.wait_for(lock, limit, [&] { return done(last_); });
  }

  std::string StatusOf(int64_t id) {
    auto row = db::Queries(*db_).GetTransferTask(ctx_, id);
    return row ? row->Status + (row->ErrorMsg.empty() ? "" : " " + row->ErrorMsg) : "<gone>";
  }

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<appconfig::Store> config_;
  std::shared_ptr<TransferService> engine_;
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::map<int64_t, std::string> last_;
  std::map<int64_t, std::string> seen_;  // every event of each task, in order
  std::string Seen(int64_t id) {
    std::lock_guard lock(events_mu_);
    return seen_[id];
  }
};

}  // namespace zentora::transfer::testing
