// Imports one large file (256 MiB by default) from an HTTP link into a
// cloud space over loopback, beside the upload of the same bytes from a
// local file (the reference: the same upload protocol without a source
// stream in front of it), and prints throughput and the growth of the
// process's peak memory during each: an import streams its source through
// a bounded buffer into 4 MiB blocks, so its peak stays near the upload's
// whatever the file's size.
//
// The stand-ins run in a child process, so the client's memory is its own.
//
//   import_stream_bench [--size-mib N] [--dir PATH]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/file_grant_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "services/auth/token_store.h"
#include "services/fs/fs_service.h"
#include "services/fs/import_source.h"
#include "services/fs/transfer.h"

namespace {

using namespace zentora;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogin = "bench-login-token";

class MemoryTokenStore : public auth::TokenStore {
 public:
  Result<void> Clear(const Context&) override { return Ok(); }
  Result<std::string> Load(const Context&) override { return std::string(kLogin); }
  Result<void> Save(const Context&, std::string_view) override { return Ok(); }
};

// VmHWM or VmRSS of this process, in KiB.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resets the peak to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = 0;
  long peak_growth_kib = 0;
  bool ok = false;
};

Run Measure(const std::function<Result<void>()>& fn) {
  ResetPeak();
  const long before = StatusKiB("VmRSS:");
  auto start = Clock::now();
  auto r = fn();
  Run out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.peak_growth_kib = StatusKiB("VmHWM:") - before;
  out.ok = r.has_value();
  if (!r) std::fprintf(stderr, "failed: %s\n", r.error().Text().c_str());
  return out;
}

[[noreturn]] void Serve(int report, int hold, const stdfs::path& source) {
  fakes::FakeMainAPI api;
  fakes::RegionFileServer files;
  fakes::FileGrantRoutes grants(files);
  if (!api.Start() || !files.Start()) _exit(2);
  grants.Install(api);
  grants.SetLoginToken(kLogin);
  auto pub = files.SpaceRoot("public");
  stdfs::create_directories(pub);
  if (link(source.c_str(), (pub / "big.bin").c_str()) != 0) _exit(3);
  std::string line = api.BaseURL() + "\n" + files.URL() + "\n" + files.PublicURL("/big.bin") + "\n" +
                     files.SpaceRoot("personal").string() + "\n";
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  close(report);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  files.Stop();
  api.Stop();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 256;
  stdfs::path base = stdfs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  const int64_t bytes = size_mib * 1024 * 1024;
  std::string tmpl = (base / "zentora-import-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path dir = tmpl;
  const stdfs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int64_t done = 0; done < bytes; done += 1 << 20) {
      for (auto& ch : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ch = static_cast<char>(x);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(1 << 20, bytes - done)));
    }
  }

  int report[2], hold[2];
  if (pipe(report) != 0 || pipe(hold) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    close(report[0]);
    close(hold[1]);
    Serve(report[1], hold[0], source);
  }
  close(report[1]);
  close(hold[0]);
  std::string info;
  char buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) info.append(buf, static_cast<size_t>(n));
  close(report[0]);
  std::vector<std::string> parts;
  for (size_t at = 0, nl; (nl = info.find('\n', at)) != std::string::npos; at = nl + 1) {
    parts.push_back(info.substr(at, nl - at));
  }
  if (parts.size() != 4) return 1;
  const std::string api_base = parts[0], line = parts[1], link = parts[2];
  const stdfs::path space = parts[3];

  fs::FsOptions options;
  options.api_base = api_base;
  options.start_background = false;
  // Without the file servers' rate limit, so the protocols' own costs show.
  options.limiter_limit = 1000;
  options.limiter_period = std::chrono::seconds(1);
  options.limiter_burst = 64;
  auth::UserProfile profile;
  auth::DomainServicesVolume region;
  region.domain = 1;
  region.services = auth::ServiceMap{{"fs", auth::ServiceAccess{{{"bench", line, 1}}}}};
  profile.domainServicesVolume = {region};
  auto svc = fs::NewFsService(
      std::make_shared<MemoryTokenStore>(), [profile](const Context&) { return Result<auth::UserProfile>(profile); },
      options);
  auto ctx = Context::Background();

  fs::ImportSourceOptions o;
  o.sourceType = "http";
  o.httpURL = link;
  auto upload = Measure([&] {
    return fs::UploadFileWithChecksum(ctx, svc.get(), 1, line, source.string(), "/uploaded.bin", "", 0, "", nullptr);
  });
  auto import = Measure(
      [&] { return fs::ImportFromSourceWithProgress(ctx, svc.get(), 1, line, "/imported.bin", "", 0, o, nullptr); });
  const bool same = stdfs::file_size(space / "imported.bin") == static_cast<uintmax_t>(bytes);

  close(hold[1]);
  waitpid(server, nullptr, 0);
  stdfs::remove_all(dir);

  const double mib = static_cast<double>(size_mib);
  std::printf("%lld MiB over loopback, 4 MiB blocks, rate limit lifted\n", static_cast<long long>(size_mib));
  std::printf("  %-36s %7.2f s %8.1f MiB/s  peak memory +%ld KiB\n", "upload of a local file (reference)",
              upload.seconds, mib / upload.seconds, upload.peak_growth_kib);
  std::printf("  %-36s %7.2f s %8.1f MiB/s  peak memory +%ld KiB\n", "import from an HTTP link", import.seconds,
              mib / import.seconds, import.peak_growth_kib);
  std::printf("import time / upload time: %.2f; import peak growth / upload's: %.2f\n",
              import.seconds / upload.seconds,
              upload.peak_growth_kib > 0 ? static_cast<double>(import.peak_growth_kib) / upload.peak_growth_kib : 0.0);
  return upload.ok && import.ok && same ? 0 : 1;
}
