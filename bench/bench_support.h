// What the transfer benchmarks share: the stand-ins served from a child
// process (so that the CPU time and memory measured are the client's
// alone), a cloud file service over them, timing of the client and of a
// reference command, source files and their checksums.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "services/fs/fs_service.h"

namespace zentora::fakes {
class RegionFileServer;
}

namespace zentora::bench {

inline constexpr const char* kLogin = "bench-login-token";

// The main API and the region file server in a child process, with the file
// grants for the login token kLogin. `setup` runs in the child once both
// serve and gives the extra lines the parent needs (tokens, paths, links).
class StandIns {
 public:
  using Setup = std::function<std::vector<std::string>(fakes::RegionFileServer&)>;
  // Starts the child; on failure `ok()` is false.
  explicit StandIns(const Setup& setup);
  // Stops the child and waits for it.
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  bool ok() const { return ok_; }
  const std::string& apiBase() const { return api_base_; }
  // The region file server's address: the network line of region 1.
  const std::string& line() const { return line_; }
  const std::vector<std::string>& extra() const { return extra_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
  std::string api_base_, line_;
  std::vector<std::string> extra_;
};

// The cloud file service over the stand-ins, signed in with kLogin; region 1
// reaches the file server on `line`. `tune` adjusts its options (rate limits).
std::shared_ptr<fs::FsService> NewFsService(const StandIns& standIns,
                                            const std::function<void(fs::FsOptions&)>& tune = nullptr);
// The same options as NewFsService passes, before `tune`.
fs::FsOptions FsOptionsFor(const StandIns& standIns);

// A new folder below `base` named `prefix` plus a random suffix.
std::filesystem::path MakeTempDir(const std::filesystem::path& base, const std::string& prefix);

// Writes `bytes` of reproducible, incompressible data.
void WriteSource(const std::filesystem::path& p, int64_t bytes, uint64_t seed = 88172645463325252ull);
std::string Sha256File(const std::filesystem::path& p);

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};
// User + system CPU seconds of this process so far.
double SelfCpu();
// Peak resident memory of this process, MiB.
long PeakMiB();
// Runs `fn` in this process and measures it; none when it fails.
std::optional<Measure> RunClient(const std::function<Result<void>()>& fn);
// Runs a command (argv, no shell) and measures its own process; none when
// it fails.
std::optional<Measure> RunCommand(const std::vector<std::string>& argv);
// The fastest run; none when any run failed.
std::optional<Measure> Best(const std::vector<std::optional<Measure>>& runs);
// "  <what>  <s>  <MiB/s>  <CPU s/GiB>", or "failed".
void PrintThroughput(const char* what, const std::optional<Measure>& m, double mib);
// "  <what>: N% of curl's throughput" when both ran.
void PrintRatio(const char* what, const std::optional<Measure>& client, const std::optional<Measure>& curl);

}  // namespace zentora::bench
