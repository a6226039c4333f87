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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/region_file_server.h"
#include "services/fs/fs_service.h"
#include "services/fs/import_source.h"
#include "services/fs/transfer.h"

namespace {

using namespace zentora;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
  const stdfs::path dir = bench::MakeTempDir(base, "zentora-import-bench");
  const stdfs::path source = dir / "source.bin";
  bench::WriteSource(source, bytes);

  std::optional<bench::StandIns> standIns;
  standIns.emplace([&](fakes::RegionFileServer& files) -> std::vector<std::string> {
    auto pub = files.SpaceRoot("public");
    stdfs::create_directories(pub);
    if (link(source.c_str(), (pub / "big.bin").c_str()) != 0) _exit(3);
    return {files.PublicURL("/big.bin"), files.SpaceRoot("personal").string()};
  });
  if (!standIns->ok() || standIns->extra().size() != 2) return 1;
  const std::string line = standIns->line(), link = standIns->extra()[0];
  const stdfs::path space = standIns->extra()[1];
  // Without the file servers' rate limit, so the protocols' own costs show.
  auto svc = bench::NewFsService(*standIns, [](fs::FsOptions& options) {
    options.limiter_limit = 1000;
    options.limiter_period = std::chrono::seconds(1);
    options.limiter_burst = 64;
  });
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

  svc.reset();
  standIns.reset();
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
