#include "bench_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "fakes/file_grant_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "services/auth/token_store.h"
#include "services/update/service.h"

namespace zentora::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The login token, kept in memory.
class MemoryTokenStore : public auth::TokenStore {
 public:
  // Clear and Save report success and change nothing, so Load keeps returning kLogin.
  Result<void> Clear(const Context&) override { return Ok(); }
  Result<std::string> Load(const Context&) override { return std::string(kLogin); }
  Result<void> Save(const Context&, std::string_view) override { return Ok(); }
};

double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

bool WriteAll(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// The child: serves until the parent closes `hold`. The stand-ins go out of
// scope before it leaves, so the file server removes its folder (and the
// files the run left in it) from the temporary folder.
[[noreturn]] void Serve(int report, int hold, const StandIns::Setup& setup) {
  const int code = [&] {
    fakes::FakeMainAPI api;
    fakes::RegionFileServer files;
    fakes::FileGrantRoutes grants(files);
    if (!api.Start() || !files.Start()) return 2;
    grants.Install(api);
    grants.SetLoginToken(kLogin);
    // The parent reads these lines by position: API address, file server address, then the extras.
    // An extra must hold no newline, or it would arrive as two.
    std::string lines = api.BaseURL() + "\n" + files.URL() + "\n";
    for (const auto& extra : setup ? setup(files) : std::vector<std::string>{}) lines += extra + "\n";
    if (!WriteAll(report, lines)) return 4;
    ::close(report);
    char c;
    // read returns 0 once no process holds the write end, so this blocks until the parent closes
    // it or dies.
    while (::read(hold, &c, 1) > 0) {
    }
    files.Stop();
    api.Stop();
    return 0;
  }();
  // _exit skips the exit handlers and stdio buffers copied from the parent, so output pending
  // there at the fork is not printed twice.
  _exit(code);
}

}  // namespace

StandIns::StandIns(const Setup& setup) {
  int report[2], hold[2];
  if (::pipe(report) != 0) return;
  if (::pipe(hold) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  // Each side closes the pipe ends it does not use. A write end left open in the wrong process
  // would keep the other side's read from ever seeing end of file.
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    Serve(report[1], hold[0], setup);
  }
  ::close(report[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  std::string info;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) info.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  std::vector<std::string> lines;
  // Takes only text ended by a newline: "a\nb\n" gives "a" and "b", and an unfinished tail is
  // dropped.
  for (size_t at = 0, nl; (nl = info.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(info.substr(at, nl - at));
  }
  if (pid_ < 0 || lines.size() < 2) {
    std::fprintf(stderr, "stand-ins did not start\n");
    return;
  }
  api_base_ = lines[0];
  line_ = lines[1];
  extra_.assign(lines.begin() + 2, lines.end());
  ok_ = true;
}

StandIns::~StandIns() {
  // Closing comes before the wait: the child leaves its read loop only at end of file, so the
  // reverse order would hang.
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

fs::FsOptions FsOptionsFor(const StandIns& standIns) {
  fs::FsOptions options;
  options.api_base = standIns.apiBase();
  options.start_background = false;
  return options;
}

std::shared_ptr<fs::FsService> NewFsService(const StandIns& standIns,
                                            const std::function<void(fs::FsOptions&)>& tune) {
  auto options = FsOptionsFor(standIns);
  if (tune) tune(options);
  auth::UserProfile profile;
  auth::DomainServicesVolume region;
  region.domain = 1;
  region.services = auth::ServiceMap{{"fs", auth::ServiceAccess{{{"bench", standIns.line(), 1}}}}};
  profile.domainServicesVolume = {region};
  // The callback holds its own copy of the profile, which outlives this function.
  return fs::NewFsService(
      std::make_shared<MemoryTokenStore>(), [profile](const Context&) { return Result<auth::UserProfile>(profile); },
      options);
}

stdfs::path MakeTempDir(const stdfs::path& base, const std::string& prefix) {
  // mkdtemp overwrites the X characters in place, so it needs a writable string.
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void WriteSource(const stdfs::path& p, int64_t bytes, uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::vector<uint64_t> block((1 << 20) / 8);
  // Xorshift never leaves the state 0, so the lowest bit is forced on; seeds 2 and 3 therefore
  // give the same data.
  uint64_t x = seed | 1;
  for (int64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // The last block may be partial: 1.5 MiB is written as 1 MiB and then 512 KiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(1 << 20, bytes - done));
    if (::write(fd, block.data(), want) != static_cast<ssize_t>(want)) std::abort();
  }
  ::close(fd);
}

std::string Sha256File(const stdfs::path& p) { return update::HashFile(p).value_or("<missing>"); }

double SelfCpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

long PeakMiB() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is
  // freed.
  return r.ru_maxrss / 1024;
}

std::optional<Measure> RunClient(const std::function<Result<void>()>& fn) {
  const double cpu0 = SelfCpu();
  const auto start = Clock::now();
  auto r = fn();
  // Braced initializers run left to right, so the clock stops before the CPU time is read.
  Measure m{std::chrono::duration<double>(Clock::now() - start).count(), SelfCpu() - cpu0};
  if (!r) {
    std::fprintf(stderr, "client failed: %s\n", r.error().Text().c_str());
    return std::nullopt;
  }
  return m;
}

std::optional<Measure> RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: exit code 22 prints as 5632 (22 * 256).
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    return std::nullopt;
  }
  return Measure{std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(usage)};
}

// No runs at all also gives none. Wall time alone decides, and the CPU time comes from that same
// run.
std::optional<Measure> Best(const std::vector<std::optional<Measure>>& runs) {
  std::optional<Measure> best;
  for (const auto& m : runs) {
    if (!m) return std::nullopt;
    if (!best || m->wall < best->wall) best = m;
  }
  return best;
}

void PrintThroughput(const char* what, const std::optional<Measure>& m, double mib) {
  if (!m) {
    std::printf("  %-36s failed\n", what);
    return;
  }
  // For 1024 MiB in 2 s with 1 s of CPU this prints 512.0 MiB/s and 1.000 CPU s/GiB.
  std::printf("  %-36s %8.2f s %9.1f MiB/s %8.3f CPU s/GiB\n", what, m->wall, mib / m->wall, m->cpu / (mib / 1024));
}

void PrintRatio(const char* what, const std::optional<Measure>& client, const std::optional<Measure>& curl) {
  // Both moved the same bytes, so throughput is the inverse of time: curl at 3 s and the client at
  // 4 s gives 75%.
  if (client && curl) std::printf("  %s: %.0f%% of curl's throughput\n", what, 100.0 * curl->wall / client->wall);
}

}  // namespace zentora::bench
