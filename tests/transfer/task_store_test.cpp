#include "services/transfer/task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zentora::transfer::testing {
namespace {

using namespace std::chrono_literals;

TaskStore Unconnected() {
  return TaskStore(nullptr, nullptr, &Clock::System(), {}, 1s, [](const TransferEvent&) {});
}

// A task's turn is held by one writer at a time; a turn of another task
// never waits for it.
TEST(TaskTurns, OneWriterPerTaskOthersGoOn) {
  TaskStore store = Unconnected();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    order.emplace_back(what);
  };
  std::atomic<bool> asking{false};
  std::thread second;
  {
    auto first = store.TakeTurn(1);
    second = std::thread([&] {
      asking = true;
      auto turn = store.TakeTurn(1);
      note("second took task 1");
    });
    for (int i = 0; i < 10'000 && !asking; ++i) std::this_thread::yield();
    { auto other = store.TakeTurn(2); }  // not held up by task 1's turn
    for (int i = 0; i < 1'000; ++i) std::this_thread::yield();
    note("first released task 1");
  }
  second.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "first released task 1");
  // The turn ended with its holder: task 1 is free again.
  { auto again = store.TakeTurn(1); }
}

// Rows hold only the texts this engine writes. A kind or status text it
// never writes (a row from elsewhere, another version) is read, never
// refused: an unknown kind as a download, an unknown status as failed.
TEST(TaskStoreRows, TextsTheEngineNeverWritesReadAsDownloadAndFailed) {
  struct Case {
    const char* kind;
    const char* status;
    TaskKind want_kind;
    TaskStatus want_status;
  };
  const Case cases[] = {
      {"upload", "paused", TaskKind::kUpload, TaskStatus::kPaused},
      {"sync", "paused", TaskKind::kDownload, TaskStatus::kPaused},
      {"", "running", TaskKind::kDownload, TaskStatus::kRunning},
      {"upload", "finished", TaskKind::kUpload, TaskStatus::kFailed},
      {"Download", "Queued", TaskKind::kDownload, TaskStatus::kFailed},
  };
  TaskStore store = Unconnected();
  for (const auto& c : cases) {
    db::TransferTask row;
    row.ID = 7;
    row.Kind = c.kind;
    row.Status = c.status;
    row.LocalPath = "/home/u/a.bin";
    const TransferTask task = store.FromRow(row);
    EXPECT_EQ(kindText(task.kind), kindText(c.want_kind)) << c.kind << " / " << c.status;
    EXPECT_EQ(statusText(task.status), statusText(c.want_status)) << c.kind << " / " << c.status;
    EXPECT_EQ(task.localPath, "/home/u/a.bin");
  }
}

// Without a database every read and write fails as not initialised and
// nothing is sent.
TEST(TaskStoreRows, WithoutADatabase) {
  int sent = 0;
  TaskStore store(nullptr, nullptr, &Clock::System(), {}, 1s, [&](const TransferEvent&) { ++sent; });
  TransferTask task;
  task.id = 3;
  auto moved = store.Transition(Context::Background(), task, TaskStatus::kQueued, TaskStatus::kRunning, "");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "transfer store not initialized");
  EXPECT_EQ(statusText(task.status), "queued");
  EXPECT_FALSE(store.ReadOwnRow(Context::Background(), 3));
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace zentora::transfer::testing
