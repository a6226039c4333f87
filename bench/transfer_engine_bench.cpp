// The transfer engine end to end over loopback: tasks queued, run by the
// workers through the real cloud file service against the region file
// server stand-in, and measured beside curl on the same stand-in.
//
//   1. One large file (2 GiB by default) downloaded and uploaded as one
//      task each: throughput, CPU seconds per GiB, the ratio to curl.
//   2. One folder of many small files (10,000 of 4 KiB by default)
//      downloaded and uploaded as a folder task: files per second, database
//      writes per task, the ratio to one curl process fetching or sending
//      the same files over one kept-alive connection.
//
// The stand-ins run in a child process, so the CPU time measured for the
// engine is the client's alone; curl's is taken from its own process. The
// cloud file service's rate limit (1200 operations a minute) bounds the
// small files to 20 a second; it is lifted here unless --production-limit
// is given, so that the engine's own cost shows.
//
//   transfer_engine_bench [--size-mib N] [--files N] [--file-kib N]
//                         [--dir PATH] [--production-limit] [--engine-only]
//
// --engine-only skips the curl runs (for profiling the engine alone).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/file_grant_routes.h"
#include "fakes/region_file_server.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "services/fs/fs_service.h"
#include "services/transfer/service.h"

namespace {

using namespace zentora;
using namespace zentora::bench;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "10001";

// One engine over a database of its own, with the events it sends kept
// per task so that the bench can wait for a task's end.
class Engine {
 public:
  Engine(const stdfs::path& dir, const StandIns& standIns, bool productionLimit) {
    auto ctx = Context::Background();
    stdfs::create_directories(dir);
    auto opened = db::OpenAt(ctx, dir / "data.db");
    if (!opened) std::abort();
    db_ = std::move(*opened);
    auto store = appconfig::Store::New(ctx, db::Queries(*db_));
    if (!store) std::abort();
    std::shared_ptr<appconfig::Store> settings = std::move(*store);
    if (!settings->Set(ctx, "auth.user_id", kUser) ||
        !settings->Set(ctx, "setting.download_dir", (dir / "Downloads").string())) {
      std::abort();
    }
    files_ = NewFsService(standIns, [productionLimit](fs::FsOptions& options) {
      if (productionLimit) return;
      // A bucket that starts with more tokens than any run takes and refills
      // once an hour: no operation waits, and the refill thread sleeps
      // through the run instead of waking thousands of times a second (a
      // cost of this seam, not of the engine, that would count in its CPU).
      options.limiter_limit = 1;
      options.limiter_period = 1h;
      options.limiter_burst = std::numeric_limits<int>::max();
    });
    transfer::TransferOptions topts;
    topts.emit = [this](const transfer::TransferEvent& e) {
      std::lock_guard lock(mu_);
      status_[e.task.id] = transfer::statusText(e.task.status);
      cv_.notify_all();
    };
    engine_ =
        std::make_unique<transfer::TransferService>(db_, settings, transfer::NewCloudFileOperations(files_), topts);
    engine_->Start();
  }
  ~Engine() {
    engine_->Shutdown();
    engine_.reset();
  }

  transfer::TransferService& operator*() { return *engine_; }
  transfer::TransferService* operator->() { return engine_.get(); }

  // Waits for the task's "completed" (false on "failed", "canceled" or
  // when nothing happens for a long time).
  bool WaitCompleted(int64_t id, std::chrono::seconds quiet = 120s) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto st = status_[id];
      if (st == "completed") return true;
      if (st == "failed" || st == "canceled") {
        auto row = db::Queries(*db_).GetTransferTask(Context::Background(), id);
        std::fprintf(stderr, "task %lld ended %s: %s\n", static_cast<long long>(id), st.c_str(),
                     row ? row->ErrorMsg.c_str() : "");
        return false;
      }
      if (cv_.wait_for(lock, quiet) == std::cv_status::timeout) {
        std::fprintf(stderr, "task %lld: no event for %lld s (last %s)\n", static_cast<long long>(id),
                     static_cast<long long>(quiet.count()), st.c_str());
        return false;
      }
    }
  }

  // Rows written on the engine's connection so far.
  int64_t Writes() {
    int64_t n = 0;
    (void)db_->Query(Context::Background(), "SELECT total_changes()", {}, [&](const db::Row& r) -> Result<void> {
      n = r.Int(0);
      return Ok();
    });
    return n;
  }

  // Runs `queue` (which returns the task ID, or 0 on failure) and waits for
  // the task to complete; measures the engine process's wall and CPU time.
  // Also counts the threads' context switches of the run (switches()).
  std::optional<Measure> Run(const std::function<int64_t()>& queue) {
    const double cpu0 = SelfCpu();
    const long switches0 = SelfSwitches();
    const auto start = Clock::now();
    const int64_t id = queue();
    if (id == 0 || !WaitCompleted(id)) return std::nullopt;
    Measure m{std::chrono::duration<double>(Clock::now() - start).count(), SelfCpu() - cpu0};
    switches_ = SelfSwitches() - switches0;
    return m;
  }
  long switches() const { return switches_; }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<fs::FsService> files_;
  std::unique_ptr<transfer::TransferService> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::string> status_;
  long switches_ = 0;

  // Voluntary and forced context switches of every thread of this process:
  // each hand-off between threads costs one, and on a loaded machine each
  // waits for a core.
  static long SelfSwitches() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_nvcsw + r.ru_nivcsw;
  }
};

// A run that was not made (--engine-only) prints nothing.
void PrintFiles(const char* what, const std::optional<Measure>& m, int files, std::optional<double> writesPerTask,
                bool made = true) {
  if (!made) return;
  if (!m) {
    std::printf("  %-36s failed\n", what);
    return;
  }
  std::printf("  %-36s %8.2f s %9.0f files/s %8.3f CPU s", what, m->wall, files / m->wall, m->cpu);
  if (writesPerTask) std::printf("   %.2f database rows written per task", *writesPerTask);
  std::printf("\n");
}

// Every file of `a` has an equal file in `b`.
bool SameTree(const stdfs::path& a, const stdfs::path& b) {
  for (auto& e : stdfs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    auto other = b / stdfs::relative(e.path(), a);
    if (Sha256File(e.path()) != Sha256File(other)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 2048;
  int files = 10000;
  int64_t fileKiB = 4;
  bool productionLimit = false;
  bool engineOnly = false;
  stdfs::path base = stdfs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--size-mib") sizeMiB = std::atoll(next().c_str());
    if (a == "--files") files = std::atoi(next().c_str());
    if (a == "--file-kib") fileKiB = std::atoll(next().c_str());
    if (a == "--dir") base = next();
    if (a == "--production-limit") productionLimit = true;
    if (a == "--engine-only") engineOnly = true;
  }
  const double mib = static_cast<double>(sizeMiB);

  const stdfs::path dir = MakeTempDir(base, "zentora-engine-bench");
  std::optional<StandIns> standIns;
  standIns.emplace([](fakes::RegionFileServer& files) -> std::vector<std::string> {
    auto space = files.SpaceRoot(fakes::FileGrantRoutes::PersonalSpace());
    stdfs::create_directories(space);
    return {files.IssueToken(fakes::FileGrantRoutes::PersonalSpace(), 0), space.string()};
  });
  if (!standIns->ok() || standIns->extra().size() != 2) return 1;
  const std::string line = standIns->line(), token = standIns->extra()[0];
  const stdfs::path space = standIns->extra()[1];
  const std::string authHeader = "Authorization: Bearer " + token;
  auto ctx = Context::Background();
  bool ok = true;

  std::printf("transfer engine over loopback, stand-ins in a child process%s\n",
              productionLimit ? ", production rate limit" : ", file service rate limit lifted");

  // ------------------------------------------------------------ one large file
  std::optional<Measure> engineDown, curlDown, engineUp, curlUp;
  if (sizeMiB > 0) {
    const stdfs::path source = dir / "source.bin";
    std::printf("writing a %lld MiB source file in %s\n", static_cast<long long>(sizeMiB), dir.c_str());
    WriteSource(source, sizeMiB * 1024 * 1024, 88172645463325252ull);
    const std::string sourceSha = Sha256File(source);
    if (link(source.c_str(), (space / "big.bin").c_str()) != 0) return 1;
    {
      Engine engine(dir / "engine-big", *standIns, productionLimit);
      engineDown = engine.Run([&]() -> int64_t {
        auto r = engine->QueueDownloads(ctx, 1, line, {transfer::DownloadRequest{"", "/big.bin", false, 0}}, "", 0);
        return r && !r->empty() ? r->front().id : 0;
      });
      ok &= Sha256File(dir / "engine-big" / "Downloads" / "big.bin") == sourceSha;
      stdfs::remove(dir / "engine-big" / "Downloads" / "big.bin");
      engineUp = engine.Run([&]() -> int64_t {
        auto r = engine->QueueUploads(ctx, 1, line, "/", {transfer::UploadRequest{source.string()}}, "", 0);
        return r && !r->empty() ? r->front().id : 0;
      });
      ok &= Sha256File(space / "source.bin") == sourceSha;
      stdfs::remove(space / "source.bin");
    }
    if (!engineOnly) {
      curlDown = RunCommand({"curl", "-sS", "--fail", "-o", (dir / "down-curl.bin").string(), "-H", authHeader,
                             line + "/fs?path=%2Fbig.bin"});
      ok &= Sha256File(dir / "down-curl.bin") == sourceSha;
      stdfs::remove(dir / "down-curl.bin");
      curlUp =
          RunCommand({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", authHeader, "-F",
                      "file=@" + source.string() + ";type=application/octet-stream", line + "/fs?path=%2Fup-curl.bin"});
      ok &= Sha256File(space / "up-curl.bin") == sourceSha;
      stdfs::remove(space / "up-curl.bin");
    }
    stdfs::remove(space / "big.bin");
    stdfs::remove(source);
  }

  // ------------------------------------------------------------ many small files
  std::optional<Measure> engineMany, curlMany, engineManyUp, curlManyUp, curlManyParallel, curlManyUpParallel;
  std::optional<double> downWrites, upWrites;
  double downSwitches = 0, upSwitches = 0;
  if (files > 0) {
    std::printf("writing %d files of %lld KiB\n", files, static_cast<long long>(fileKiB));
    const stdfs::path local = dir / "many-src" / "many";
    stdfs::create_directories(local);
    stdfs::create_directories(space / "many");
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      WriteSource(local / name, fileKiB * 1024, 1000 + static_cast<uint64_t>(i));
      if (link((local / name).c_str(), (space / "many" / name).c_str()) != 0) return 1;
    }
    {
      Engine engine(dir / "engine-many", *standIns, productionLimit);
      int64_t before = engine.Writes();
      engineMany = engine.Run([&]() -> int64_t {
        auto r = engine->QueueDownloads(ctx, 1, line, {transfer::DownloadRequest{"", "/many", true, 0}}, "", 0);
        return r && !r->empty() ? r->front().id : 0;
      });
      downWrites = static_cast<double>(engine.Writes() - before) / (files + 1);
      downSwitches = static_cast<double>(engine.switches()) / files;
      ok &= engineMany && SameTree(local, dir / "engine-many" / "Downloads" / "many");
      before = engine.Writes();
      engineManyUp = engine.Run([&]() -> int64_t {
        auto r = engine->QueueUploads(ctx, 1, line, "/up-many", {transfer::UploadRequest{local.string()}}, "", 0);
        return r && !r->empty() ? r->front().id : 0;
      });
      upWrites = static_cast<double>(engine.Writes() - before) / (files + 1);
      upSwitches = static_cast<double>(engine.switches()) / files;
      ok &= engineManyUp && SameTree(local, space / "up-many" / "many");
    }
    if (!engineOnly) {
      // curl: one process, one kept-alive connection, the same files.
      const stdfs::path curlDir = dir / "curl-many";
      stdfs::create_directories(curlDir);
      {
        std::ofstream rc(dir / "many-down.curlrc");
        for (int i = 0; i < files; ++i) {
          if (i > 0) rc << "next\n";
          rc << "url = \"" << line << "/fs?path=%2Fmany%2Ff" << i << ".bin\"\n";
          rc << "header = \"" << authHeader << "\"\n";
          rc << "output = \"" << (curlDir / ("f" + std::to_string(i) + ".bin")).string() << "\"\n";
          rc << "silent\nshow-error\nfail\n";
        }
      }
      curlMany = RunCommand({"curl", "-K", (dir / "many-down.curlrc").string()});
      ok &= curlMany && SameTree(local, curlDir);
      // curl with the engine's own concurrency: five transfers at once.
      stdfs::remove_all(curlDir);
      stdfs::create_directories(curlDir);
      curlManyParallel =
          RunCommand({"curl", "-sS", "--parallel", "--parallel-max", "5", "-K", (dir / "many-down.curlrc").string()});
      ok &= curlManyParallel && SameTree(local, curlDir);
      {
        std::ofstream rc(dir / "many-up.curlrc");
        for (int i = 0; i < files; ++i) {
          if (i > 0) rc << "next\n";
          rc << "url = \"" << line << "/fs?path=%2Fup-curl-many%2Ff" << i << ".bin\"\n";
          rc << "header = \"" << authHeader << "\"\n";
          rc << "form = \"file=@" << (local / ("f" + std::to_string(i) + ".bin")).string()
             << ";type=application/octet-stream\"\n";
          rc << "output = \"/dev/null\"\nsilent\nshow-error\nfail\n";
        }
      }
      curlManyUp = RunCommand({"curl", "-K", (dir / "many-up.curlrc").string()});
      ok &= curlManyUp && SameTree(local, space / "up-curl-many");
      stdfs::remove_all(space / "up-curl-many");
      curlManyUpParallel =
          RunCommand({"curl", "-sS", "--parallel", "--parallel-max", "5", "-K", (dir / "many-up.curlrc").string()});
      ok &= curlManyUpParallel && SameTree(local, space / "up-curl-many");
    }
  }

  standIns.reset();
  stdfs::remove_all(dir);

  if (sizeMiB > 0) {
    std::printf("\none file of %lld MiB (CPU: user + system of the transferring process)\n",
                static_cast<long long>(sizeMiB));
    PrintThroughput("engine download task", engineDown, mib);
    if (!engineOnly) PrintThroughput("curl -o", curlDown, mib);
    PrintThroughput("engine upload task (4 MiB blocks)", engineUp, mib);
    if (!engineOnly) PrintThroughput("curl -F, one request", curlUp, mib);
    PrintRatio("engine download", engineDown, curlDown);
    PrintRatio("engine upload", engineUp, curlUp);
  }
  if (files > 0) {
    std::printf("\none folder of %d files of %lld KiB\n", files, static_cast<long long>(fileKiB));
    PrintFiles("engine folder download task", engineMany, files, downWrites);
    PrintFiles("curl, one process, kept alive", curlMany, files, std::nullopt, !engineOnly);
    PrintFiles("engine folder upload task", engineManyUp, files, upWrites);
    PrintFiles("curl -F, one process, kept alive", curlManyUp, files, std::nullopt, !engineOnly);
    PrintFiles("curl -Z (5 at once), one process", curlManyParallel, files, std::nullopt, !engineOnly);
    PrintFiles("curl -F -Z (5 at once), one process", curlManyUpParallel, files, std::nullopt, !engineOnly);
    PrintRatio("engine folder download", engineMany, curlMany);
    PrintRatio("engine folder upload", engineManyUp, curlManyUp);
    // The goals: wall within 1.2x of curl at the same concurrency, CPU
    // within 2x of curl one at a time.
    auto goal = [](const char* what, const std::optional<Measure>& e, const std::optional<Measure>& parallel,
                   const std::optional<Measure>& sequential) {
      if (!e || !parallel || !sequential) return;
      std::printf("  %s: wall %.2fx curl -Z (goal 1.2x), CPU %.2fx curl sequential (goal 2x)\n", what,
                  e->wall / parallel->wall, e->cpu / sequential->cpu);
    };
    std::printf("  context switches of the engine process per file: %.1f download, %.1f upload\n", downSwitches,
                upSwitches);
    goal("engine folder download", engineMany, curlManyParallel, curlMany);
    goal("engine folder upload", engineManyUp, curlManyUpParallel, curlManyUp);
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("peak memory of the engine process: %ld MiB (load average %.2f %.2f %.2f)\n", PeakMiB(), load[0], load[1],
              load[2]);
  std::printf("content check (SHA-256 of every file): %s\n", ok ? "all equal" : "MISMATCH");
  return ok ? 0 : 1;
}
