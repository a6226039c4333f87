#include "services/fs/instance_sftp.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "services/fs/ssh_shared.h"

namespace zentora::fs {

std::string instanceSFTPFingerprint(const instance::Selector& s) {
  std::string material = s.SSHURL;
  material.push_back('\0');
  material += s.Username;
  material.push_back('\0');
  material += s.Password;
  return encoding::HexEncode(encoding::Sha256(material));
}

std::string normalizeInstancePath(std::string_view path) {
  std::string p(strings::BlankAsEmpty(path));
  if (p.empty() || p == "/") return "/";
  if (!p.starts_with('/')) p = "/" + p;
  p = cleanSlashPath(p);
  return p.empty() || p == "." ? "/" : p;
}

std::optional<std::string> instanceChildPath(std::string_view folder, std::string_view name) {
  if (!ssh::IsSafeEntryName(name)) return std::nullopt;
  std::string base = normalizeInstancePath(folder);
  std::string prefix = base == "/" ? "/" : base + "/";
  std::string child = normalizeInstancePath(prefix + std::string(name));
  if (!child.starts_with(prefix) || child.size() <= prefix.size()) return std::nullopt;
  return child;
}

std::string instanceTempPath(std::string_view path) {
  std::string p(path);
  auto slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // Only tells concurrent transfers of one file apart: if the random source
  // fails, the thread (one transfer at a time each) and the moment serve.
  auto bytes = encoding::RandomBytes(6);
  std::string tag = bytes ? encoding::HexEncode(*bytes)
                          : std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // A name near the 255-byte limit leaves no room for the dot and suffix:
  // its temporary file is named by its digest.
  if (base.size() > 200) base = encoding::HexEncode(encoding::Sha256(base)).substr(0, 32);
  return dir + "." + base + "." + tag + ".part";
}

// ---------------------------------------------------------------- the entry

namespace {

// Whether a failed probe still proves a living server: it answered with a
// status of its own, whichever. The SFTP layer names two of them; libssh
// reports every other as "SFTP server: <the server's message>".
bool ProbeAnswered(const Error& e) {
  auto text = strings::ToLower(e.Text());
  return e.Is(ErrorKind::kNotFound) || e.Is(ErrorKind::kPermissionDenied) ||
         text.find("sftp server: ") != std::string::npos || text.find("sftp server : ") != std::string::npos;
}

// The longest the monitor waits on the connection without looking at the
// entry's own state again.
constexpr std::chrono::milliseconds kEndPollStep{500};

}  // namespace

InstanceSftpEntry::~InstanceSftpEntry() {
  // The monitor holds no reference to the entry, so this never runs on it.
  close();
  if (monitor_.joinable()) monitor_.join();
}

void InstanceSftpEntry::close() {
  std::call_once(close_once_, [this] {
    // Aborting shuts the socket down: the server sees the connection end at
    // once and every call on the session fails, a probe's too. The SFTP
    // session and the SSH connection are freed by their last holder.
    if (sshClient) sshClient->Abort();
  });
  // An aborted session has ended: no acquire may hand it out while the
  // monitor has yet to notice.
  dead_ = true;
  life_.Cancel(Error::Text("SFTP connection closed"));
}

void InstanceSftpEntry::startMonitor(std::chrono::milliseconds interval, std::chrono::milliseconds probe_timeout) {
  if (monitor_.joinable()) return;
  monitor_ = std::thread([this, interval, probe_timeout] { monitor(interval, probe_timeout); });
}

void InstanceSftpEntry::monitor(std::chrono::milliseconds interval, std::chrono::milliseconds probe_timeout) {
  using Steady = std::chrono::steady_clock;
  const Context& life = life_.ctx();
  auto next_probe = Steady::now() + interval;
  while (!isDead() && !life.Done()) {
    const auto now = Steady::now();
    if (now >= next_probe) {
      if (!probe(probe_timeout)) break;
      next_probe = Steady::now() + interval;
      continue;
    }
    const auto until_probe = std::chrono::ceil<std::chrono::milliseconds>(next_probe - now);
    if (sshClient->WaitEnded(std::min(until_probe, kEndPollStep))) break;
  }
  close();
}

bool InstanceSftpEntry::probe(std::chrono::milliseconds limit) {
  // The probe may wait its turn behind other calls on the session; at the
  // limit, or when the entry's context ends, the connection is aborted,
  // which ends the call (and the others).
  auto watch = life_.ctx().ChildWithTimeout(limit);
  auto stat = [&] {
    auto abort_at_limit = watch.ctx().OnDone([s = sshClient.get()] { s->Abort(); });
    return client->Stat("/");
  }();
  if (watch.ctx().Done()) return false;
  if (stat) return true;
  return !sshClient->WaitEnded(std::chrono::milliseconds(0)) && ProbeAnswered(stat.error());
}

// ---------------------------------------------------------------- copying

Result<int64_t> copyInstanceFile(const Context& ctx, const CopyEnds& ends, ProgressReporter* reporter,
                                 const Clock& clock, std::chrono::milliseconds interval) {
  constexpr size_t kPiece = 256 * 1024;
  std::string buf(kPiece, '\0');
  int64_t total = 0;
  int64_t reported = 0;
  auto last = clock.Steady();
  while (true) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    size_t n = TRY(ends.read(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(ends.write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
    if (!reporter) continue;
    auto now = clock.Steady();
    auto gap = now - last;
    if (gap < interval) continue;
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
    int64_t speed = nanos > 0 ? static_cast<int64_t>(static_cast<long double>(total - reported) * 1e9L / nanos) : 0;
    reporter->Report(total, speed);
    last = now;
    reported = total;
  }
  if (reporter) reporter->Report(total, 0);
  return total;
}

}  // namespace zentora::fs
