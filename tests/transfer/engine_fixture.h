// The transfer engine over a real SQLite file and a real settings store,
// with a scriptable stand-in for the cloud file operations, a recorder of
// "transfer:update" events and a recording keep-awake holder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/appconfig/store.h"
#include "internal/apperr/apperr.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/power/guard.h"
#include "services/transfer/service.h"
#include "testlib/temp_dir.h"

namespace zentora::transfer::testing {

using namespace std::chrono_literals;

// SetUp stores this ID as the current user and InsertRow uses it as the default owner, so inserted
// rows belong to that user unless a test names another.
inline constexpr const char* kUser = "10001";
// The scripted file operations ignore the line they are given, so their answers don't depend on
// anything listening there.
inline constexpr const char* kLine = "http://127.0.0.1:1/line";

// Waits on a condition re-checked whenever `cv` is notified, bounded.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred, std::chrono::milliseconds limit = 10s) {
  // The predicate runs with mu held, so it must read the guarded fields directly; calling a method
  // that locks mu again would deadlock. On a timeout the result is the predicate's last value, so
  // callers have to check it.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, pred);
}

// Polls a condition that no notification covers (rows in the database).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a zero limit one try.
  return pred();
}

// What one transfer call of the stand-in sees.
struct CallInfo {
  std::string op;   // "download", "upload", "import"
  std::string key;  // remote path (download), local path (upload), target (import)
  // Set for downloads and uploads, empty for imports.
  std::string local;
  // Set for uploads only.
  std::string checksum;
  fs::ImportSourceOptions options;
};

using Script = std::function<Result<void>(const Context& ctx, const CallInfo& call, fs::ProgressReporter* r)>;

// The cloud file operations, scripted per call.
class FakeFiles final : public FileOperations {
 public:
  // Run copies the script as a call begins, so a new script affects later calls while those
  // already running finish with the old one. Tests use this to block one task and then let another
  // succeed.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  void SetSize(Result<int64_t> size) {
    std::lock_guard lock(mu_);
    size_ = std::move(size);
  }

  Result<void> DownloadFile(const Context& ctx, int64_t, const std::string&, const std::string& remote,
                            const std::string& local, const std::string&, int64_t, fs::ProgressReporter* r) override {
    return Run(ctx, CallInfo{"download", remote, local, "", {}}, r);
  }
  Result<void> UploadFileWithChecksum(const Context& ctx, int64_t, const std::string&, const std::string& local,
                                      const std::string& remote, const std::string&, int64_t,
                                      const std::string& checksum, fs::ProgressReporter* r) override {
    // The key is the remote path, as for downloads, so Calls() can be asked with a row's
    // RemotePath for either kind.
    return Run(ctx, CallInfo{"upload", remote, local, checksum, {}}, r);
  }
  Result<void> ImportFromSourceWithProgress(const Context& ctx, int64_t, const std::string&, const std::string& target,
                                            const std::string&, int64_t, const fs::ImportSourceOptions& options,
                                            fs::ProgressReporter* r) override {
    return Run(ctx, CallInfo{"import", target, "", "", options}, r);
  }
  // Runs inside every size lookup, before it answers.
  void SetSizeHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    size_hook_ = std::move(hook);
  }
  Result<int64_t> ResolveImportSourceSize(const Context&, const fs::ImportSourceOptions&) override {
    // The hook is copied under the lock and called without it, so it may block or call this
    // object's other methods without deadlocking on mu_.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = size_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    // Counted after the hook returns, so a lookup still held up in its hook is not yet in
    // SizeCalls().
    ++size_calls_;
    return size_;
  }
  // Import sources list from the same listings, by their source path.
  Result<fs::FileList> ListImportSourceDirectory(const Context&, const fs::ImportSourceOptions& options) override {
    // Going through ListFiles means import listings also run the list hook and count in
    // ListingsMade().
    return ListFiles(Context::Background(), 0, "", importSourcePath(options), "", 0);
  }
  Result<fs::FileList> ListFiles(const Context&, int64_t, const std::string&, const std::string& path,
                                 const std::string&, int64_t) override {
    std::function<Result<fs::FileList>(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      // Counted before the hook runs, so listings that the hook fails or holds up are included.
      ++listings_made_;
      hook = list_hook_;
    }
    if (hook) {
      auto hooked = hook(path);
      // A returned list must have its path set to count as an answer, even when it has no entries.
      if (!hooked || !hooked->path.empty()) return hooked;
    }
    std::lock_guard lock(mu_);
    auto it = listings_.find(path);
    // An unknown folder lists as empty under its own path, not as an error, so tests store only
    // the folders that matter to them.
    if (it == listings_.end()) return fs::FileList{path, {}};
    return it->second;
  }
  Result<void> CreateFolder(const Context&, int64_t, const std::string&, const std::string& path, const std::string&,
                            int64_t) override {
    std::lock_guard lock(mu_);
    // Recorded before the scripted result is returned, so attempts that are made to fail show up
    // in FoldersMade() too.
    folders_made_.push_back(path);
    return create_result_;
  }

  void DiscardPartialDownload(const std::string& localPath) override {
    std::lock_guard lock(mu_);
    discarded_.push_back(localPath);
    // This looks at any running transfer, not just one to the same path, and the flag is not reset
    // afterwards.
    if (active_ > 0) discarded_while_active_ = true;
    cv_.notify_all();
  }
  // Whether a partial file was discarded while a transfer ran.
  bool DiscardedWhileActive() {
    std::lock_guard lock(mu_);
    return discarded_while_active_;
  }
  std::vector<std::string> Discarded() {
    std::lock_guard lock(mu_);
    return discarded_;
  }

  // Runs before every listing: a failure or a list with a path answers the
  // listing; an empty list falls through to the stored listings.
  void SetListHook(std::function<Result<fs::FileList>(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    list_hook_ = std::move(hook);
  }
  void SetCreateResult(Result<void> r) {
    std::lock_guard lock(mu_);
    create_result_ = std::move(r);
  }
  std::vector<std::string> FoldersMade() {
    std::lock_guard lock(mu_);
    return folders_made_;
  }

  void SetListing(const std::string& folder, fs::FileList list) {
    std::lock_guard lock(mu_);
    listings_[folder] = std::move(list);
  }

  int Active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  bool Overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }
  int Calls(const std::string& key) {
    std::lock_guard lock(mu_);
    // Counts calls from the moment they begin, including those still running, for whichever
    // operation used the key.
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.key == key; }));
  }
  std::vector<CallInfo> CallLog() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int ListingsMade() {
    std::lock_guard lock(mu_);
    return listings_made_;
  }
  int SizeCalls() {
    std::lock_guard lock(mu_);
    return size_calls_;
  }
  bool WaitActive(int n, std::chrono::milliseconds limit = 10s) {
    // The count can fall again as soon as this returns, so the result lasts only if the script
    // keeps its calls blocked.
    return WaitUntil(
        mu_, cv_, [&] { return active_ >= n; }, limit);
  }
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    // The log only grows, so unlike WaitActive this stays true once reached, even if the calls
    // have already ended.
    return WaitUntil(
        mu_, cv_, [&] { return calls_.size() >= n; }, limit);
  }

 private:
  // All three transfer operations pass through here. The call is recorded and counted under the
  // lock, the script runs outside it so that transfers can overlap and tests can query this object
  // meanwhile, and the counts are taken back before the result reaches the engine.
  Result<void> Run(const Context& ctx, CallInfo call, fs::ProgressReporter* r) {
    Script script;
    {
      std::lock_guard lock(mu_);
      script = script_;
      calls_.push_back(call);
      // A second call for a key whose first call is still running brings its count to 2 and sets
      // the flag for good. Calls one after another, as in a retry, go back to 0 in between and
      // don't set it.
      if (++per_key_[call.key] > 1) overlapped_ = true;
      // Keeps the high-water mark: with one call running, a second makes both numbers 2, and when
      // either ends active_ drops to 1 while max_active_ stays 2.
      max_active_ = std::max(max_active_, ++active_);
      cv_.notify_all();
    }
    // Without a script the transfer succeeds at once and reports no progress.
    auto result = script ? script(ctx, call, r) : Ok();
    {
      std::lock_guard lock(mu_);
      --per_key_[call.key];
      --active_;
      cv_.notify_all();
    }
    return result;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  Result<int64_t> size_ = int64_t{0};
  int size_calls_ = 0;
  std::function<void()> size_hook_;
  std::map<std::string, fs::FileList> listings_;
  std::function<Result<fs::FileList>(const std::string&)> list_hook_;
  Result<void> create_result_ = Ok();
  std::vector<std::string> folders_made_;
  std::vector<std::string> discarded_;
  bool discarded_while_active_ = false;
  int listings_made_ = 0;
  std::vector<CallInfo> calls_;
  std::map<std::string, int> per_key_;
  int active_ = 0;
  int max_active_ = 0;
  bool overlapped_ = false;
};

// Scripts.
inline Script Succeed(int64_t bytes) {
  return [bytes](const Context&, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    // Two reports per call: Succeed(1000) gives 500 and then 1000. The halving is integer
    // division, so an odd size rounds down in the first.
    r->Report(bytes / 2, 0);
    r->Report(bytes, 0);
    return Ok();
  };
}

// Reports `bytes`, then waits until the call is cancelled and answers with
// `on_cancel` (the cancellation itself by default).
inline Script BlockAfter(int64_t bytes, std::optional<Error> on_cancel = std::nullopt) {
  return [bytes, on_cancel](const Context& ctx, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    if (bytes > 0) r->Report(bytes, 0);
    // WaitFor is true once the call is cancelled. The 30 seconds turn a cancellation that never
    // arrives into a plain error instead of a hung test.
    if (!ctx.WaitFor(30s)) return Fail(Error::Text("never cancelled"));
    return Fail(on_cancel.value_or(Error::Cancelled()));
  };
}

// Every event sent, in order.
class EventLog {
 public:
  void Add(const TransferEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<TransferTask> For(int64_t id) {
    std::lock_guard lock(mu_);
    std::vector<TransferTask> out;
    for (auto& e : events_) {
      if (e.task.id == id) out.push_back(e.task);
    }
    return out;
  }
  std::vector<std::string> Statuses(int64_t id) {
    // For() takes the lock and returns copies, so this method must not hold mu_ itself.
    std::vector<std::string> out;
    for (auto& t : For(id)) out.emplace_back(statusText(t.status));
    return out;
  }
  bool WaitStatus(int64_t id, const std::string& status, std::chrono::milliseconds limit = 10s) {
    // Searches the whole history, so a status the task has already left still matches. Waiting for
    // "queued" after a retry, for instance, is met by the first queued event.
    return WaitUntil(
        mu_, cv_,
        [&] {
          for (auto& e : events_) {
            if (e.task.id == id && statusText(e.task.status) == status) return true;
          }
          return false;
        },
        limit);
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransferEvent> events_;
};

// A keep-awake holder that records its calls.
class RecordingHolder final : public power::Holder {
 public:
  // The log and its mutex are shared with the fixture, so entries outlive this holder and several
  // holders can write to one log.
  explicit RecordingHolder(std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> mu)
      : log_(std::move(log)), mu_(std::move(mu)) {}
  Result<void> Hold() override { return Add("hold"); }
  Result<void> Release() override { return Add("release"); }

 private:
  Result<void> Add(const char* what) {
    std::lock_guard lock(*mu_);
    log_->push_back(what);
    return Ok();
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> mu_;
};

// Base of the engine tests. SetUp prepares the database, settings and options but no engine; a
// test adjusts options_ or the store, then its first call to svc(), files() or QueueOne() builds
// the engine. Start() is left to the test, so tasks can be queued or rows inserted before any
// worker runs.
class EngineTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // GoogleTest calls this once for each suite, derived fixtures included. The statics are
    // created the first time only, so all suites share one key file path and its directory object
    // lives until the process exits.
    static zentora::testing::TempDir keys;
    static std::string key_file = (keys.path() / "import-source.key").string();
    ::setenv("ZENTORA_SECRET_KEY_FILE", key_file.c_str(), 1);
  }

  void SetUp() override {
    // A failed ASSERT here returns from SetUp, and GoogleTest then skips the test body but still
    // calls TearDown. The order matters: the queries need the open database and the store needs
    // the queries.
    auto opened = db::OpenAt(ctx_, dir_ / "data.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    queries_.emplace(*db_);
    auto store = appconfig::Store::New(ctx_, *queries_);
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Set(ctx_, "auth.user_id", kUser));
    ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Downloads").string()));
    options_.emit = [this](const TransferEvent& e) { events_.Add(e); };
    options_.make_guard = [this](const std::string&) {
      // Each guard owns a new holder, while all of them write to the fixture's single log.
      return std::make_unique<power::Guard>(std::make_unique<RecordingHolder>(wake_log_, wake_mu_));
    };
    options_.persist.step = 1ms;
    options_.wake_interval = 50ms;
    // A task waiting for a slot notices a raised concurrency setting within about this time. Tests
    // that measure the delay set their own value before the engine is built.
    options_.slot_wait = 20ms;
  }

  void TearDown() override {
    // The engine is null if the test did not build one or SetUp stopped early.
    if (svc_) svc_->Shutdown();
  }

  // The engine, built on first use so a test can change the options first.
  TransferService& svc() {
    if (!svc_) {
      auto files = std::make_unique<FakeFiles>();
      // The service owns the fake and this is only a borrowed pointer. After svc_.reset() it is
      // stale until svc() builds the next engine, which is why files() calls svc() first.
      files_ = files.get();
      svc_ = std::make_unique<TransferService>(db_, store_, std::move(files), options_);
    }
    return *svc_;
  }
  FakeFiles& files() {
    svc();
    return *files_;
  }

  db::TransferTask Row(int64_t id) {
    auto row = queries_->GetTransferTask(ctx_, id);
    // A missing row fails the test without stopping it, and the caller gets a default task.
    EXPECT_TRUE(row) << "row " << id << ": " << (row ? "" : row.error().Text());
    return row ? *row : db::TransferTask{};
  }
  std::string Status(int64_t id) {
    auto row = queries_->GetTransferTask(ctx_, id);
    // Any failed lookup reads as "<gone>", so tests can check for a deleted row without failing on
    // it.
    return row ? row->Status : "<gone>";
  }
  bool WaitRowStatus(int64_t id, const std::string& status, std::chrono::milliseconds limit = 10s) {
    // Sees only the status at each poll, so a short-lived one can be missed; EventLog::WaitStatus
    // suits those.
    return Eventually([&] { return Status(id) == status; }, limit);
  }

  // Inserts a stored row directly, as an earlier run of the program left it.
  int64_t InsertRow(std::string kind, std::string status, std::string user = kUser, std::string remote = "",
                    int64_t created = 1'700'000'000) {
    db::CreateTransferTaskParams p;
    p.UserID = std::move(user);
    p.Kind = kind;
    p.Name = "f";
    // The counter moves only when no remote path is given. The first such download gets "/r/1" and
    // the local name "l1", so this line has to come before the local path is built.
    p.RemotePath = remote.empty() ? "/r/" + std::to_string(++rows_made_) : remote;
    p.LocalPath = kind == "download" ? (dir_ / ("l" + std::to_string(rows_made_))).string() : "/tmp/x";
    p.Checksum = kind == "upload" ? "0123456789abcdef0123456789abcdef" : "";
    p.Domain = 1;
    p.Line = kLine;
    p.ScopeType = "personal";
    p.Status = std::move(status);
    p.TotalBytes = 1000;
    p.MaxRetries = 3;
    p.CreatedAt = created;
    p.UpdatedAt = created;
    // For imports the LocalPath column holds the source options as JSON, replacing the placeholder
    // set above.
    if (kind == "import") p.LocalPath = R"({"options":{"sourceType":"http","httpURL":"https://example.test/a"}})";
    auto id = queries_->CreateTransferTask(ctx_, p);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  // Queues one download of `remote` and gives its ID.
  int64_t QueueOne(const std::string& remote, int64_t size = 1000) {
    auto queued = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"", remote, false, size}}, "", 0);
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().Text());
    // Gives 0 when queueing failed, after the failure has been recorded.
    return queued && !queued->empty() ? queued->front().id : 0;
  }

  std::vector<std::string> WakeLog() {
    std::lock_guard lock(*wake_mu_);
    return *wake_log_;
  }

  Context ctx_ = Context::Background();
  zentora::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::optional<db::Queries> queries_;
  std::shared_ptr<appconfig::Store> store_;
  TransferOptions options_;
  EventLog events_;
  std::shared_ptr<std::vector<std::string>> wake_log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> wake_mu_ = std::make_shared<std::mutex>();
  FakeFiles* files_ = nullptr;
  // Declared after the event log, store and database, so it is destroyed before them and its
  // callbacks don't outlive what they write to.
  std::unique_ptr<TransferService> svc_;
  int rows_made_ = 0;
};

}  // namespace zentora::transfer::testing
