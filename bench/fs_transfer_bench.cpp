// Moves one large file (1 GiB by default) over loopback through the cloud
// file service and through the curl command, against the same stand-in
// region file server, and prints throughput and CPU seconds per GiB of each.
//
// The stand-ins run in a child process, so the CPU time measured for the
// client is the client's alone; curl's is taken from its own process.
//
//   fs_transfer_bench [--size-mib N] [--runs N] [--dir PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include <openssl/evp.h>

#include "fakes/file_grant_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "services/auth/token_store.h"
#include "services/fs/fs_service.h"
#include "services/fs/transfer.h"

namespace {

using namespace zentora;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogin = "bench-login-token";

// The login token, kept in memory.
class MemoryTokenStore : public auth::TokenStore {
 public:
  Result<void> Clear(const Context&) override { return Ok(); }
  Result<std::string> Load(const Context&) override { return std::string(kLogin); }
  Result<void> Save(const Context&, std::string_view) override { return Ok(); }
};

double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

struct Measure {
  double wall = 0;
  double cpu = 0;
};

// Runs a command (argv, no shell) and measures its wall and CPU time.
std::optional<Measure> RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed with status %d\n", argv[0].c_str(), status);
    return std::nullopt;
  }
  return Measure{std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(usage)};
}

std::optional<Measure> RunClient(const std::function<Result<void>()>& fn) {
  double cpu0 = SelfCpu();
  auto start = Clock::now();
  auto r = fn();
  Measure m{std::chrono::duration<double>(Clock::now() - start).count(), SelfCpu() - cpu0};
  if (!r) {
    std::fprintf(stderr, "client failed: %s\n", r.error().Text().c_str());
    return std::nullopt;
  }
  return m;
}

std::string Sha256File(const stdfs::path& p) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  close(fd);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

void WriteSource(const stdfs::path& p, int64_t bytes) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint64_t> block((1 << 20) / 8);
  uint64_t x = 88172645463325252ull;
  for (int64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(1 << 20, bytes - done));
    if (write(fd, block.data(), want) != static_cast<ssize_t>(want)) std::abort();
  }
  close(fd);
}

// The child: serves the stand-ins until the parent closes `hold`.
[[noreturn]] void Serve(int report, int hold, const stdfs::path& source) {
  fakes::FakeMainAPI api;
  fakes::RegionFileServer files;
  fakes::FileGrantRoutes grants(files);
  if (!api.Start() || !files.Start()) _exit(2);
  grants.Install(api);
  grants.SetLoginToken(kLogin);
  auto space = files.SpaceRoot(fakes::FileGrantRoutes::PersonalSpace());
  stdfs::create_directories(space);
  if (link(source.c_str(), (space / "big.bin").c_str()) != 0) _exit(3);
  auto token = files.IssueToken(fakes::FileGrantRoutes::PersonalSpace(), 0);
  std::string line = api.BaseURL() + "\n" + files.URL() + "\n" + token + "\n" + space.string() + "\n";
  if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  close(report);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  files.Stop();
  api.Stop();
  _exit(0);
}

void Print(const char* what, const std::optional<Measure>& m, double gib, double mib) {
  if (!m) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %8.2f s %9.1f MiB/s %8.3f CPU s/GiB\n", what, m->wall, mib / m->wall, m->cpu / gib);
}

std::optional<Measure> Best(const std::vector<std::optional<Measure>>& runs) {
  std::optional<Measure> best;
  for (const auto& m : runs) {
    if (!m) return std::nullopt;
    if (!best || m->wall < best->wall) best = m;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int runs = 2;
  stdfs::path base = stdfs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--dir") base = argv[i + 1];
  }
  const int64_t bytes = size_mib * 1024 * 1024;
  const double mib = static_cast<double>(size_mib);
  const double gib = mib / 1024.0;

  std::string tmpl = (base / "zentora-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path dir = tmpl;
  const stdfs::path source = dir / "source.bin";
  std::printf("writing a %lld MiB source file in %s\n", static_cast<long long>(size_mib), dir.c_str());
  WriteSource(source, bytes);
  const std::string source_sha = Sha256File(source);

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
  if (parts.size() != 4) {
    std::fprintf(stderr, "stand-ins did not start\n");
    return 1;
  }
  const std::string api_base = parts[0], line = parts[1], token = parts[2];
  const stdfs::path space = parts[3];

  fs::FsOptions options;
  options.api_base = api_base;
  options.start_background = false;
  auth::UserProfile profile;
  auth::DomainServicesVolume region;
  region.domain = 1;
  region.services = auth::ServiceMap{{"fs", auth::ServiceAccess{{{"bench", line, 1}}}}};
  profile.domainServicesVolume = {region};
  auto svc = fs::NewFsService(
      std::make_shared<MemoryTokenStore>(), [profile](const Context&) { return Result<auth::UserProfile>(profile); },
      options);
  auto ctx = Context::Background();
  const std::string auth_header = "Authorization: Bearer " + token;

  // Downloads, client and curl taking turns.
  std::vector<std::optional<Measure>> client_down, curl_down;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    auto out = dir / "down-client.bin";
    client_down.push_back(
        RunClient([&] { return fs::DownloadFile(ctx, svc.get(), 1, line, "/big.bin", out.string(), "", 0, nullptr); }));
    if (i == 0) ok &= Sha256File(out) == source_sha;
    stdfs::remove(out);
    auto curl_out = dir / "down-curl.bin";
    curl_down.push_back(RunCommand(
        {"curl", "-sS", "--fail", "-o", curl_out.string(), "-H", auth_header, line + "/fs?path=%2Fbig.bin"}));
    if (i == 0) ok &= Sha256File(curl_out) == source_sha;
    stdfs::remove(curl_out);
  }

  // Uploads: the client in 4 MiB blocks; curl in one request and in the
  // same 4 MiB blocks (one curl process, one connection).
  const int64_t block = fs::kBlockSize;
  const int64_t blocks = (bytes + block - 1) / block;
  stdfs::create_directories(dir / "blocks");
  {
    int in = open(source.c_str(), O_RDONLY);
    std::vector<char> b(static_cast<size_t>(block));
    for (int64_t i = 0; i < blocks; ++i) {
      ssize_t got = pread(in, b.data(), b.size(), i * block);
      int o = open((dir / "blocks" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (got <= 0 || write(o, b.data(), static_cast<size_t>(got)) != got) std::abort();
      close(o);
    }
    close(in);
  }
  std::vector<std::optional<Measure>> client_up, unlimited_up, curl_up, curl_blocks;
  for (int i = 0; i < runs; ++i) {
    auto checksum = "bench" + std::to_string(i);
    client_up.push_back(RunClient([&] {
      return fs::UploadFileWithChecksum(ctx, svc.get(), 1, line, source.string(), "/up-client.bin", "", 0, checksum,
                                        nullptr);
    }));
    if (i == 0) ok &= Sha256File(space / "up-client.bin") == source_sha;
    stdfs::remove(space / "up-client.bin");
    // The same service without the file servers' rate limit (20 operations
    // a second: 80 MiB/s in 4 MiB blocks), to show the protocol's own cost.
    // It lives only for its run: its limiter refills every millisecond.
    fs::FsOptions lifted = options;
    lifted.limiter_limit = 1000;
    lifted.limiter_period = std::chrono::seconds(1);
    lifted.limiter_burst = 64;
    auto unlimited = fs::NewFsService(
        std::make_shared<MemoryTokenStore>(), [profile](const Context&) { return Result<auth::UserProfile>(profile); },
        lifted);
    unlimited_up.push_back(RunClient([&] {
      return fs::UploadFileWithChecksum(ctx, unlimited.get(), 1, line, source.string(), "/up-client.bin", "", 0,
                                        checksum + "u", nullptr);
    }));
    unlimited.reset();
    if (i == 0) ok &= Sha256File(space / "up-client.bin") == source_sha;
    stdfs::remove(space / "up-client.bin");

    curl_up.push_back(
        RunCommand({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", auth_header, "-F",
                    "file=@" + source.string() + ";type=application/octet-stream", line + "/fs?path=%2Fup-curl.bin"}));
    if (i == 0) ok &= Sha256File(space / "up-curl.bin") == source_sha;
    stdfs::remove(space / "up-curl.bin");

    auto config = dir / "blocks.curlrc";
    {
      std::ofstream rc(config);
      for (int64_t k = 0; k < blocks; ++k) {
        if (k > 0) rc << "next\n";
        rc << "url = \"" << line << "/fs/block_file?block_index=" << k << "&block_size=" << block << "&checksum=curl"
           << i << "&checksum_alg=1&file_name=%2Fup-blocks.bin&file_size=" << bytes << "\"\n";
        rc << "header = \"" << auth_header << "\"\n";
        rc << "form = \"file=@" << (dir / "blocks" / std::to_string(k)).string()
           << ";filename=up-blocks.bin;type=application/octet-stream\"\n";
        rc << "output = \"/dev/null\"\nsilent\nshow-error\nfail\n";
      }
    }
    curl_blocks.push_back(RunCommand({"curl", "-K", config.string()}));
    if (i == 0) ok &= Sha256File(space / "up-blocks.bin") == source_sha;
    stdfs::remove(space / "up-blocks.bin");
  }

  close(hold[1]);
  waitpid(server, nullptr, 0);
  stdfs::remove_all(dir);

  std::printf("\n%lld MiB over loopback, best of %d (CPU: user + system of the transferring process)\n",
              static_cast<long long>(size_mib), runs);
  std::printf("download\n");
  auto cd = Best(client_down), ud = Best(curl_down);
  Print("client DownloadFile", cd, gib, mib);
  Print("curl -o", ud, gib, mib);
  std::printf("upload\n");
  Print("client UploadFileWithChecksum", Best(client_up), gib, mib);
  Print("client, rate limit lifted", Best(unlimited_up), gib, mib);
  Print("curl -F, one request", Best(curl_up), gib, mib);
  Print("curl -F, same 4 MiB blocks", Best(curl_blocks), gib, mib);
  if (cd && ud) std::printf("\nclient download throughput: %.0f%% of curl's\n", 100.0 * ud->wall / cd->wall);
  std::printf("content check (SHA-256 of every first run): %s\n", ok ? "all equal" : "MISMATCH");
  return ok ? 0 : 1;
}
