// Streams one large file through a terminal session (`cat` in the remote
// shell, read back with ReadTerminal as the front end does) from a loopback
// sshd, beside OpenSSH's ssh client running the same `cat` into a pipe that
// is only counted, in the same run. Checks that the session hands out every
// byte in order and counts what each client handed out (a run that ends
// short is printed, and fails the benchmark when it is the session's), and
// prints the throughputs, their ratio and the peak memory of each client.
// Both sides include the connection set-up.
//
//   terminal_read_bench [--size-mib N] [--runs N]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/account_routes.h"
#include "fakes/fake_service.h"
#include "fakes/instance_routes.h"
#include "fakes/main_api.h"
#include "services/auth/token_store.h"
#include "services/instance/service.h"
#include "testlib/sshd.h"
#include "testlib/temp_dir.h"

extern char** environ;

namespace {

using namespace zentora;
namespace zt = zentora::testing;
using Steady = std::chrono::steady_clock;

constexpr const char* kLogin = "bench-login-token";
constexpr int64_t kNode = 7001;
constexpr size_t kMiB = 1024 * 1024;

// The login token, kept in memory.
class MemoryTokenStore : public auth::TokenStore {
 public:
  Result<void> Clear(const Context&) override { return Ok(); }
  Result<std::string> Load(const Context&) override { return std::string(kLogin); }
  Result<void> Save(const Context&, std::string_view) override { return Ok(); }
};

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The file's content: a pseudo-random MiB, its first byte replaced by the
// MiB's number, so a chunk out of place shows.
class Pattern {
 public:
  Pattern() : block_(kMiB, '\0') {
    uint32_t x = 12345;
    for (auto& c : block_) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
  }
  // Whether `data` is the content at `offset`.
  bool Matches(uint64_t offset, std::string_view data) const {
    while (!data.empty()) {
      const size_t in = offset % kMiB;
      const size_t n = std::min(data.size(), kMiB - in);
      if (in == 0 && data[0] != static_cast<char>(offset / kMiB)) return false;
      const size_t skip = in == 0 ? 1 : 0;
      if (std::memcmp(data.data() + skip, block_.data() + in + skip, n - skip) != 0) return false;
      offset += n;
      data.remove_prefix(n);
    }
    return true;
  }
  void Write(const std::filesystem::path& p, int64_t mib) {
    std::ofstream out(p, std::ios::binary);
    for (int64_t i = 0; i < mib; ++i) {
      block_[0] = static_cast<char>(i);
      out.write(block_.data(), static_cast<std::streamsize>(block_.size()));
    }
    block_[0] = 0;
  }

 private:
  std::string block_;
};

// Standard base64 decoded by OpenSSL, as fast as the front end's decoder
// would be; none when it is not base64.
std::optional<std::string> Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A "Vm...:" line of a process's status file in KiB; 0 when it is not there.
long StatusKiB(const std::string& status_file, const std::string& field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}
// This process's peak resident set since the last reset, and its current one.
long PeakKiB() { return StatusKiB("/proc/self/status", "VmHWM:"); }
long CurrentKiB() { return StatusKiB("/proc/self/status", "VmRSS:"); }
// Starts a new peak from the current resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = -1;
  long peak_kib = -1;  // the client's peak resident set
  uint64_t bytes = 0;  // the command's output as the client handed it out
};

// OpenSSH's ssh runs the command with its output into a pipe that is only
// counted.
Run WithOpenSSH(const zt::Sshd& server, const std::filesystem::path& key, bool pty, const std::string& command) {
  std::vector<std::string> argv{"/usr/bin/ssh",
                                pty ? "-tt" : "-T",
                                "-p",
                                std::to_string(server.port()),
                                "-i",
                                key.string(),
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "LogLevel=ERROR",
                                std::string(zt::Sshd::kUser) + "@127.0.0.1",
                                command};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  const auto start = Steady::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  uint64_t counted = 0;
  std::thread counter([fd = out[0], &counted] {
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
      if (n > 0) counted += static_cast<uint64_t>(n);
      if (n < 0 && errno != EINTR) break;
    }
  });
  auto join = [&] {
    counter.join();
    ::close(out[0]);
  };
  if (spawned != 0) {
    join();
    return {};
  }
  // The child's own rusage would carry this process's peak (the spawn
  // shares our memory until the exec), so its peak is sampled while it runs.
  long peak = 0;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      join();
      return {};
    }
    peak = std::max(peak, StatusKiB("/proc/" + std::to_string(pid) + "/status", "VmHWM:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ssh failed (status %d)\n", status);
    return {};
  }
  return {Seconds(Steady::now() - start), peak, counted};
}

// The same `cat` through a terminal session; every byte checked.
Run WithTerminal(services::instance::InstanceService& service, const Pattern& pattern, const std::string& file,
                 uint64_t want) {
  const Context ctx = Context::Background();
  ResetPeak();
  const auto start = Steady::now();
  auto opened = service.OpenTerminal(ctx, kNode, 120, 32, "");
  if (!opened || opened->sessionId.empty()) {
    std::fprintf(stderr, "open: %s\n", opened ? "no session" : opened.error().Text().c_str());
    return {};
  }
  const std::string id = opened->sessionId;
  // Raw mode keeps the bytes as they are; the marker is split in the
  // command so the echoed command line does not contain it.
  if (!service.WriteTerminal(ctx, id, "stty raw -echo; printf '%s%s\\n' MARK ER; exec cat " + file + "\n")) return {};
  const std::string marker = "MARKER\n";
  std::string head;
  bool streaming = false;
  uint64_t got = 0;
  for (;;) {
    auto r = service.ReadTerminal(ctx, id);
    if (!r) {
      std::fprintf(stderr, "read: %s\n", r.error().Text().c_str());
      return {};
    }
    auto bytes = Decode(r->data);
    if (!bytes) return {};
    std::string_view data = *bytes;
    if (!streaming) {
      head += data;
      auto at = head.find(marker);
      if (at == std::string::npos) {
        if (r->closed) break;
        continue;
      }
      streaming = true;
      data = std::string_view(head).substr(at + marker.size());
    }
    if (got + data.size() > want || !pattern.Matches(got, data)) {
      std::fprintf(stderr, "bytes from %llu differ or are extra\n", static_cast<unsigned long long>(got));
      return {};
    }
    got += data.size();
    if (r->closed) {
      if (!r->reason.empty()) std::fprintf(stderr, "ended: %s\n", r->reason.c_str());
      break;
    }
  }
  const double seconds = Seconds(Steady::now() - start);
  (void)service.CloseTerminal(ctx, id);
  return {seconds, PeakKiB(), got};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 100;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::max<int64_t>(1, std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  zt::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);  // the known-hosts file
  std::string why;
  auto server = zt::Sshd::Start({}, &why);
  if (!server) {
    std::fprintf(stderr, "no loopback sshd: %s\n", why.c_str());
    return 1;
  }
  auto key = zt::MakeKeyPair(dir.path(), "bench_key", "ed25519", "", "");
  server->Authorize(zt::ReadText(key.string() + ".pub"));
  Pattern pattern;
  const auto file = server->home() / "big.bin";
  pattern.Write(file, size_mib);
  const uint64_t bytes = static_cast<uint64_t>(size_mib) * kMiB;

  // The instance the terminal opens, on the stand-in of the main API.
  fakes::FakeMainAPI api;
  auto monitor = std::make_shared<fakes::FakeService>("/mapi");
  auto content = std::make_shared<fakes::FakeService>("/capi");
  fakes::AccountState accounts;
  fakes::InstanceState instances;
  fakes::SeedDemoAccount(accounts);
  fakes::InstallAccountRoutes(api, accounts);
  fakes::InstallInstanceRoutes(api, *monitor, *content, accounts, instances);
  api.Mount(monitor);
  api.Mount(content);
  {
    std::lock_guard lock(accounts.mu);
    auto* user = accounts.UserByID(fakes::kDemoUserID);
    user->token = kLogin;
    user->nodes = json::Value::array({json::Value{
        {"status", 2},
        {"displayID", "ins-bench"},
        {"node",
         {{"id", kNode},
          {"url", "ssh://127.0.0.1:" + std::to_string(server->port())},
          {"ports", json::Value::array()}}},
        {"sshAuths", json::Value::array({json::Value{
                         {"BaseOn", {{"Cred", {{"user", zt::Sshd::kUser}, {"password", zt::Sshd::kPassword}}}}}}})}}});
  }
  if (!api.Start()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  services::instance::InstanceServiceOptions options;
  options.main_base_url = api.BaseURL();
  options.monitor_base_url = api.BaseURL();
  options.cms_base_url = api.BaseURL();
  services::instance::InstanceService service(std::make_shared<MemoryTokenStore>(), nullptr, options);

  const std::string plain_cmd = "exec cat " + file.string();
  const std::string pty_cmd = "stty raw -echo; exec cat " + file.string();
  std::vector<double> ours, plain, pty;
  long our_peak = 0, plain_peak = 0, pty_peak = 0;
  int our_short = 0, plain_short = 0, pty_short = 0;
  const long base_kib = CurrentKiB();
  for (int r = 0; r < runs; ++r) {
    Run a = WithTerminal(service, pattern, file.string(), bytes);
    Run b = WithOpenSSH(*server, key, false, plain_cmd);
    Run c = WithOpenSSH(*server, key, true, pty_cmd);
    if (a.seconds <= 0 || b.seconds <= 0 || c.seconds <= 0) return 1;
    ours.push_back(a.seconds);
    plain.push_back(b.seconds);
    pty.push_back(c.seconds);
    our_peak = std::max(our_peak, a.peak_kib);
    plain_peak = std::max(plain_peak, b.peak_kib);
    pty_peak = std::max(pty_peak, c.peak_kib);
    std::printf("run %d: terminal session %.2f s, ssh -T %.2f s, ssh -tt %.2f s\n", r + 1, a.seconds, b.seconds,
                c.seconds);
    for (auto [name, run, count] : {std::tuple{"terminal session", &a, &our_short},
                                    std::tuple{"ssh -T", &b, &plain_short}, std::tuple{"ssh -tt", &c, &pty_short}}) {
      if (run->bytes == bytes) continue;
      ++*count;
      std::printf("  %s handed out %llu of %llu bytes (%lld short)\n", name,
                  static_cast<unsigned long long>(run->bytes), static_cast<unsigned long long>(bytes),
                  static_cast<long long>(bytes) - static_cast<long long>(run->bytes));
    }
  }
  const double mib = static_cast<double>(size_mib);
  const double our_rate = mib / Median(ours);
  const double plain_rate = mib / Median(plain);
  const double pty_rate = mib / Median(pty);
  std::printf("file: %lld MiB, runs: %d (median), connection set-up included; every byte checked in order\n",
              static_cast<long long>(size_mib), runs);
  std::printf(
      "terminal session (ReadTerminal + base64): %8.1f MiB/s   peak RSS %6.1f MiB (%.1f MiB above the %.1f MiB "
      "before the first session)\n",
      our_rate, our_peak / 1024.0, (our_peak - base_kib) / 1024.0, base_kib / 1024.0);
  std::printf("ssh -T cat, counted (no pty)           : %8.1f MiB/s   ratio %6.1f %%   ssh peak RSS %6.1f MiB\n",
              plain_rate, 100.0 * our_rate / plain_rate, plain_peak / 1024.0);
  std::printf("ssh -tt, raw pty, cat, counted         : %8.1f MiB/s   ratio %6.1f %%   ssh peak RSS %6.1f MiB\n",
              pty_rate, 100.0 * our_rate / pty_rate, pty_peak / 1024.0);
  std::printf("runs that ended short: terminal session %d, ssh -T %d, ssh -tt %d of %d\n", our_short, plain_short,
              pty_short, runs);
  api.Stop();
  // A session that handed out less than the file lost output: a fault, not a
  // figure.
  return our_short == 0 ? 0 : 1;
}
