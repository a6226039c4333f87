// Reads one large file from a loopback sshd over the client's SSH layer and
// with OpenSSH's sftp, in the same run, and prints both throughputs and
// their ratio. Both sides include the connection set-up.
//
//   ssh_read_bench [--size-mib N] [--runs N]
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/ssh/session.h"
#include "internal/ssh/sftp.h"
#include "testlib/sshd.h"
#include "testlib/temp_dir.h"

using namespace zentora;
namespace zt = zentora::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Writes a pseudo-random file into the loopback server's home, then times three fetches of it per
// run, one after another: through the SSH layer, by sftp with its own cipher choice, and by sftp
// with a named cipher. Each timing function gives wall-clock seconds, or -1 on failure, and main
// gives up with status 1 on the first result that is not positive. The medians become MiB/s rates
// and ratios. The key must be authorised and the batch file written before the first sftp run,
// which cannot prompt for anything.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to read the whole file through the SSH layer, or -1.
double ReadWithLayer(const zt::Sshd& server, const std::filesystem::path& known, const std::string& path,
                     int64_t want) {
  auto start = Clock::now();
  ssh::DialOptions o;
  o.endpoint = {"127.0.0.1", server.port()};
  o.user = zt::Sshd::kUser;
  o.auth.Password(zt::Sshd::kPassword);
  o.known_hosts = std::make_shared<ssh::KnownHosts>(known);
  // Nothing here fills the known-hosts file before the first dial, so the server's key is not
  // known at that point.
  o.trust_unknown_hosts = true;
  auto session = ssh::Session::Dial(Context::Background(), o);
  if (!session) {
    std::fprintf(stderr, "dial: %s\n", session.error().error.Text().c_str());
    return -1;
  }
  auto sftp = ssh::Sftp::Open(*session);
  if (!sftp) return -1;
  auto file = (*sftp)->OpenFile(path, O_RDONLY);
  if (!file) return -1;
  // One buffer is reused for every read and its content dropped, to match sftp writing to
  // /dev/null.
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  while (true) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().Text().c_str());
      return -1;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  (void)(*file)->Close();
  (*sftp)->Close();
  (*session)->Close();
  // Only the length is checked, not the content; without this a read that ended early would pass
  // for a fast one.
  if (total != want) return -1;
  return Seconds(Clock::now() - start);
}

// Seconds for OpenSSH's sftp to get the file into /dev/null, or -1.
// `cipher` empty: sftp's own default choice.
double ReadWithSftp(const zt::Sshd& server, const std::filesystem::path& key, const std::filesystem::path& batch,
                    const std::string& cipher) {
  auto start = Clock::now();
  std::string out;
  std::vector<std::string> argv{"/usr/bin/sftp",
                                "-q",
                                "-b",
                                batch.string(),
                                "-P",
                                std::to_string(server.port()),
                                "-i",
                                key.string(),
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "BatchMode=yes"};
  if (!cipher.empty()) {
    argv.push_back("-c");
    argv.push_back(cipher);
  }
  argv.push_back(std::string(zt::Sshd::kUser) + "@127.0.0.1");
  int rc = zt::RunProgram(argv, &out);
  if (rc != 0) {
    std::fprintf(stderr, "sftp: %s\n", out.c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty, which the
// minimum of one run ensures. An even count gives the upper middle value: of four, index 2, the
// third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 512;
  int runs = 3;
  // Arguments are taken in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  zt::TempDir dir;
  std::string why;
  auto server = zt::Sshd::Start({}, &why);
  if (!server) {
    std::fprintf(stderr, "no loopback sshd: %s\n", why.c_str());
    return 1;
  }
  auto key = zt::MakeKeyPair(dir.path(), "bench_key", "ed25519", "", "");
  server->Authorize(zt::ReadText(key.string() + ".pub"));

  const int64_t bytes = size_mib * 1024 * 1024;
  auto file = server->home() / "big.bin";
  {
    // The inner scope closes the stream, which flushes the whole file to disk before anything
    // reads it.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t x = 12345;
    for (auto& c : block) {
      // The arithmetic wraps modulo 2^32; the byte is taken from bit 16 up because the low bits of
      // such a generator repeat quickly.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    for (int64_t i = 0; i < size_mib; ++i) {
      // Marks each MiB with its number modulo 256, so block 256 is the same as block 0.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto batch = dir / "batch";
  // The temporary stream closes at the end of this statement, so the batch is complete before sftp
  // opens it.
  std::ofstream(batch) << "get " << file.string() << " /dev/null\n";

  std::vector<double> ours, theirs, same_cipher;
  for (int r = 0; r < runs; ++r) {
    double a = ReadWithLayer(*server, dir / "known_hosts", file.string(), bytes);
    double b = ReadWithSftp(*server, key, batch, "");
    double c = ReadWithSftp(*server, key, batch, "aes128-gcm@openssh.com");
    if (a <= 0 || b <= 0 || c <= 0) return 1;
    ours.push_back(a);
    theirs.push_back(b);
    same_cipher.push_back(c);
    std::printf("run %d: ssh layer %.2f s, sftp %.2f s, sftp (aes128-gcm) %.2f s\n", r + 1, a, b, c);
  }
  const double mib = static_cast<double>(size_mib);
  // For example, 512 MiB in a median of 4 s is 128 MiB/s; against 3.2 s for sftp, 160 MiB/s, the
  // ratio is 80 %.
  const double our_rate = mib / Median(ours);
  const double their_rate = mib / Median(theirs);
  const double same_rate = mib / Median(same_cipher);
  std::printf("file: %lld MiB, runs: %d (median), connection set-up included\n", static_cast<long long>(size_mib),
              runs);
  std::printf("ssh layer (aes128-gcm)   : %8.1f MiB/s\n", our_rate);
  std::printf("sftp (its default cipher): %8.1f MiB/s   ratio %6.1f %% (aim: >= 80 %%)\n", their_rate,
              100.0 * our_rate / their_rate);
  std::printf("sftp (aes128-gcm)        : %8.1f MiB/s   ratio %6.1f %%\n", same_rate, 100.0 * our_rate / same_rate);
  // The aim is only printed: a ratio below it still exits with 0.
  return 0;
}
