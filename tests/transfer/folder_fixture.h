// The fixture of the folder task suites: an engine over a real SQLite file
// whose child batches are recorded, with listings built from names.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "testlib/gate.h"

namespace zentora::transfer::testing {

inline fs::FileItem File(std::string name, int64_t size = 10) {
  fs::FileItem f;
  f.name = std::move(name);
  f.size = size;
  return f;
}
inline fs::FileItem Dir(std::string name) {
  fs::FileItem f;
  f.name = std::move(name);
  f.isDir = true;
  return f;
}
inline fs::FileList Files(const std::string& path, int n, const std::string& prefix = "f", int64_t size = 10) {
  fs::FileList l{path, {}};
  for (int i = 0; i < n; ++i) l.infos.push_back(File(prefix + std::to_string(i), size));
  return l;
}

// The listing hooks wait on a gate; opened once, bounded in time.
using Gate = zentora::testing::Gate;

class FolderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.on_child_batch = [this](size_t n, bool committed) {
      if (!committed) return;
      std::lock_guard lock(batch_mu_);
      batches_.push_back(n);
    };
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(batch_mu_);
    return batches_;
  }
  std::vector<db::TransferTask> Children(int64_t folder) {
    auto rows = queries_->ListTransferSubtasks(ctx_, {kUser, folder});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::TransferTask>{};
  }
  int64_t QueueFolder(const std::string& remote, const std::string& name = "") {
    auto r = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{name, remote, true, 0}}, "", 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r && !r->empty() ? r->front().id : 0;
  }
  // Child rows of a folder inserted as an earlier run left them.
  void InsertChildren(int64_t folder, const std::string& kind, int n, const std::string& status) {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    auto q = queries_->WithTx(**tx);
    for (int i = 0; i < n; ++i) {
      db::CreateTransferTaskParams p;
      p.ParentID = folder;
      p.UserID = kUser;
      p.Kind = kind;
      p.Name = "old" + std::to_string(i);
      p.RemotePath = "/dst/old" + std::to_string(i);
      p.LocalPath = "{}";
      p.Domain = 1;
      p.Line = kLine;
      p.ScopeType = "personal";
      p.Status = status;
      p.MaxRetries = 3;
      p.CreatedAt = 1'700'000'000;
      p.UpdatedAt = 1'700'000'000;
      ASSERT_TRUE(q.CreateTransferTask(ctx_, p));
    }
    ASSERT_TRUE((*tx)->Commit());
  }

  std::mutex batch_mu_;
  std::vector<size_t> batches_;
};

}  // namespace zentora::transfer::testing
