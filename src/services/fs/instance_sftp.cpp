#include "services/fs/instance_sftp.h"

#include <openssl/rand.h>

#include <atomic>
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
  std::string p(strings::TrimSpace(path));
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
  unsigned char bytes[6];
  static std::atomic<uint64_t> fallback{0};
  std::string tag;
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    tag = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  } else {
    tag = std::to_string(++fallback);
  }
  return dir + "." + base + "." + tag + ".part";
}

// ---------------------------------------------------------------- the entry

void instanceSFTPEntry::close() {
  std::call_once(closeOnce_, [this] {
    // Aborting shuts the socket down: the server sees the connection end at
    // once and every call on the session fails. The SFTP session and the
    // SSH connection are freed by their last holder.
    if (sshClient) sshClient->Abort();
  });
  // An aborted session has ended: no acquire may hand it out while the
  // waiter has yet to notice.
  fireDead();
}

bool instanceSFTPEntry::isDead() const {
  std::lock_guard lock(sig_mu_);
  return dead_;
}

bool instanceSFTPEntry::waitDead(std::chrono::milliseconds wait) const {
  std::unique_lock lock(sig_mu_);
  return sig_cv_.wait_for(lock, wait, [this] { return dead_; });
}

void instanceSFTPEntry::fireDead() {
  {
    std::lock_guard lock(sig_mu_);
    dead_ = true;
  }
  sig_cv_.notify_all();
}

namespace {

// Whether a failed probe still proves a living server: it answered with a
// status of its own.
bool ProbeAnswered(const Error& e) {
  auto text = strings::ToLower(e.Text());
  return ssh::IsNotExist(e) || text.find("permission denied") != std::string::npos;
}

void monitorInstanceSFTP(const std::shared_ptr<instanceSFTPEntry>& entry, std::chrono::milliseconds interval,
                         std::chrono::milliseconds probe_timeout) {
  while (!entry->waitDead(interval)) {
    // A one-place queue the probe hands its answer to; the probe may outlive
    // this wait (a silent server), so the queue is shared with it.
    struct answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> alive;
    };
    auto slot = std::make_shared<answer>();
    std::thread([entry, slot] {
      auto st = entry->client->Stat("/");
      bool alive = st.has_value() || (!entry->sshClient->WaitEnded(std::chrono::milliseconds(0)) &&
                                      ProbeAnswered(st.error()));
      {
        std::lock_guard lock(slot->mu);
        slot->alive = alive;
      }
      slot->cv.notify_all();
    }).detach();

    const auto until = std::chrono::steady_clock::now() + probe_timeout;
    std::optional<bool> alive;
    while (!alive) {
      {
        std::unique_lock lock(slot->mu);
        slot->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return slot->alive.has_value(); });
        alive = slot->alive;
      }
      if (alive) break;
      if (entry->isDead()) return;
      if (std::chrono::steady_clock::now() >= until) break;
    }
    if (!alive || !*alive) {
      entry->close();
      return;
    }
  }
}

}  // namespace

void startInstanceSFTPThreads(const std::shared_ptr<instanceSFTPEntry>& entry, std::chrono::milliseconds interval,
                              std::chrono::milliseconds probe_timeout) {
  std::thread([entry] {
    while (!entry->sshClient->WaitEnded(std::chrono::milliseconds(500))) {
    }
    entry->close();
    entry->fireDead();
  }).detach();
  std::thread([entry, interval, probe_timeout] { monitorInstanceSFTP(entry, interval, probe_timeout); }).detach();
}

// ---------------------------------------------------------------- copying

Result<int64_t> copyInstanceFile(const Context& ctx, const copyEnds& ends, ProgressReporter* reporter,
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
