// Moves one large file (1 GiB by default) over loopback through the cloud
// file service and through the curl command, against the same stand-in
// region file server, and prints throughput and CPU seconds per GiB of each.
//
// The stand-ins run in a child process, so the CPU time measured for the
// client is the client's alone; curl's is taken from its own process.
//
//   fs_transfer_bench [--size-mib N] [--runs N] [--dir PATH]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/file_grant_routes.h"
#include "fakes/region_file_server.h"
#include "services/fs/fs_service.h"
#include "services/fs/transfer.h"

using namespace zentora;
using namespace zentora::bench;
namespace stdfs = std::filesystem;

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

  const stdfs::path dir = MakeTempDir(base, "zentora-bench");
  const stdfs::path source = dir / "source.bin";
  std::printf("writing a %lld MiB source file in %s\n", static_cast<long long>(size_mib), dir.c_str());
  WriteSource(source, bytes);
  const std::string source_sha = Sha256File(source);

  std::optional<StandIns> standIns;
  standIns.emplace([&](fakes::RegionFileServer& files) -> std::vector<std::string> {
    auto space = files.SpaceRoot(fakes::FileGrantRoutes::PersonalSpace());
    stdfs::create_directories(space);
    if (link(source.c_str(), (space / "big.bin").c_str()) != 0) _exit(3);
    return {files.IssueToken(fakes::FileGrantRoutes::PersonalSpace(), 0), space.string()};
  });
  if (!standIns->ok() || standIns->extra().size() != 2) return 1;
  const std::string line = standIns->line(), token = standIns->extra()[0];
  const stdfs::path space = standIns->extra()[1];
  auto svc = NewFsService(*standIns);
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
    auto unlimited = NewFsService(*standIns, [](fs::FsOptions& lifted) {
      lifted.limiter_limit = 1000;
      lifted.limiter_period = std::chrono::seconds(1);
      lifted.limiter_burst = 64;
    });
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

  svc.reset();
  standIns.reset();
  stdfs::remove_all(dir);

  std::printf("\n%lld MiB over loopback, best of %d (CPU: user + system of the transferring process)\n",
              static_cast<long long>(size_mib), runs);
  std::printf("download\n");
  auto cd = Best(client_down), ud = Best(curl_down);
  PrintThroughput("client DownloadFile", cd, mib);
  PrintThroughput("curl -o", ud, mib);
  std::printf("upload\n");
  PrintThroughput("client UploadFileWithChecksum", Best(client_up), mib);
  PrintThroughput("client, rate limit lifted", Best(unlimited_up), mib);
  PrintThroughput("curl -F, one request", Best(curl_up), mib);
  PrintThroughput("curl -F, same 4 MiB blocks", Best(curl_blocks), mib);
  std::printf("\n");
  PrintRatio("client download", cd, ud);
  std::printf("content check (SHA-256 of every first run): %s\n", ok ? "all equal" : "MISMATCH");
  return ok ? 0 : 1;
}
