// The instance-files suites' fixture: the file service over the stand-ins
// with a real loopback sshd reached through a small TCP relay that counts
// (and can hold) every connection the client dials.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs_fixture.h"
#include "services/fs/instance_sftp.h"
#include "testlib/loopback.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::fs::testing {

using zentora::testing::Sshd;
using zentora::testing::SshdOptions;

// Puts a counting TCP hop between the file service and a test sshd, and fakes the node lookup that
// tells the service where to dial. SetUp fills the options and installs the /node handler; Start
// then launches the server, puts the relay in front of it and writes the relay's port into the
// node record. A test therefore needs a successful Start before it touches server_ or relay_.
// Relay threads and the test share the counters under mu_; the handler and the test share the node
// record under node_mu_.
inline constexpr int64_t kNode = 9001;
inline constexpr auto kLong = 20s;

// ---------------------------------------------------------------- relay

// Relays loopback connections to a target port. Each accepted connection is
// held (no byte moves) until the relay is opened; it counts connections
// accepted and ended.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    auto listener = ::zentora::testing::ListenOnLoopback();
    fd_ = listener.fd;
    port_ = listener.port;
    accept_ = std::jthread([this](std::stop_token st) {
      ::zentora::testing::AcceptUntilStopped(fd_, st, [this](int c) {
        // The count and the new pump change under one lock. The pump's first step also takes mu_,
        // so it cannot run ahead of the count.
        std::lock_guard lock(mu_);
        ++accepted_;
        cv_.notify_all();
        pumps_.emplace_back([this, c](std::stop_token pst) { Pump(pst, c); });
      });
    });
  }
  ~Relay() {
    // The accept thread is joined first, so no pump can be added once the list has been swapped
    // out.
    accept_.request_stop();
    accept_.join();
    // The pumps are joined outside the lock, because each one takes mu_ on its way out to raise
    // ended_; joining them under mu_ would deadlock.
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
      cv_.notify_all();
    }
    for (auto& p : pumps) p.request_stop();
    {
      // A held pump waits without a stop token, so the stop request alone does not wake it. Taking
      // mu_ first means a pump that has just tested its predicate is already waiting and gets this
      // notify.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    pumps.clear();
    ::close(fd_);
  }

  int port() const { return port_; }
  // Holding affects only connections whose pump has not passed the gate; one that is already
  // copying does not look at held_ again.
  void SetHeld(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // n is a total since construction, not an increase from now. Held connections count too. Gives
  // false after kLong.
  bool WaitAccepted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return accepted_ >= n; });
  }
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return ended_ >= n; });
  }
  int ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Carries both directions of one connection on one thread; end of stream or an error on either
  // side closes both.
  void Pump(std::stop_token st, int client) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_ || st.stop_requested(); });
    }
    // The target is dialled only after the gate, so while held the client has a TCP connection but
    // sshd has seen nothing.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    bool ok = ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::vector<char> buf(256 * 1024);
    // A failed connect skips the loop but still closes the client and counts as ended.
    while (ok && !st.stop_requested()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The 20 ms timeout bounds how long an idle connection takes to notice a stop request.
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && ok; ++i) {
        // A hangup or error is also followed by a read, which yields any bytes still queued before
        // the 0 or -1 that ends the loop.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          ok = false;
          break;
        }
        // A write may take only part of the buffer, so the rest is retried; 1 - i is the opposite
        // side.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf.data() + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            ok = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(server);
    ::close(client);
    // Raised after both closes, so a WaitEnded that succeeds means those sockets are gone.
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  int target_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  int accepted_ = 0;
  int ended_ = 0;
  std::vector<std::jthread> pumps_;
  std::jthread accept_;
};

// A fake wall clock whose monotonic time can also move by `tick` on every
// read, so a copy loop sees a fixed time per piece.
class TestClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return base_.Now(); }
  // Returns the time before the step: with a 100 ms tick, reads give t, t+100 ms, t+200 ms, and
  // the sixth read is 500 ms after the first.
  std::chrono::steady_clock::time_point Steady() const override {
    auto t = base_.Steady();
    if (auto step = tick_.load(); step > 0) base_.Advance(std::chrono::nanoseconds(step));
    return t;
  }
  void Advance(std::chrono::nanoseconds d) { base_.Advance(d); }
  void SetTick(std::chrono::milliseconds d) { tick_ = std::chrono::nanoseconds(d).count(); }

 private:
  mutable FakeClock base_;
  std::atomic<int64_t> tick_{0};
};

// ---------------------------------------------------------------- fixture

class InstanceFilesTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    options_.known_hosts = std::make_shared<ssh::KnownHosts>(local_ / "cfg" / "terminal_known_hosts");
    // The empty deleter leaves ownership with settings_; this pointer must not free the store.
    options_.settings = std::shared_ptr<appconfig::Store>(settings_.store.get(), [](appconfig::Store*) {});
    options_.ssh_handshake_timeout = 15s;
    options_.clock = &clock_;
    // Probes come often, so a silent server is found within the test; a
    // probe may wait its turn behind a long copy on a loaded machine, so
    // only the test of a silent server shortens how long it may take.
    options_.sftp_probe_interval = 200ms;
    options_.sftp_probe_timeout = 15s;
    options_.operation_timeout = 30s;
    api_.Handle("GET", "/node", [this](const fakes::RecordedRequest& r) {
      std::unique_lock lock(node_mu_);
      ++node_reads_;
      node_cv_.notify_all();
      // Each read waits until node_barrier_ reads have arrived, or kLong passes. At 0 nothing
      // waits; at 2 the first read stays open until the second comes in.
      node_cv_.wait_for(lock, kLong, [&] { return node_reads_ >= node_barrier_; });
      if (r.Header("Authorization").value_or("") != "Bearer " + login_) {
        return fakes::Reply::Envelope(6, "实例不存在");
      }
      return fakes::Reply::Ok({{"userNode", record_}});
    });
  }

  // Starts the server and points the node record at it through the relay.
  bool Start(const SshdOptions& options = {}) {
    std::string why;
    server_ = Sshd::Start(options, &why);
    if (!server_) {
      reason_ = why;
      return false;
    }
    relay_ = std::make_unique<Relay>(server_->port());
    SetRecord("127.0.0.1:" + std::to_string(relay_->port()), Sshd::kPassword);
    return true;
  }

  // Only the ports entry for 22 carries ssh_url. The plain url is a different address, so a
  // connection counted by the relay came from the port mapping.
  void SetRecord(const std::string& ssh_url, const std::string& password) {
    std::lock_guard lock(node_mu_);
    record_ = json::Value{
        {"displayID", "ins-files"},
        {"node",
         {{"id", kNode},
          {"domain", kRegion},
          {"url", "10.9.9.9:22"},
          {"ports", json::Value::array({json::Value{{"srcPort", 22}, {"url", ssh_url}}})}}},
        {"sshAuths",
         json::Value::array({json::Value{{"BaseOn", {{"Cred", {{"user", Sshd::kUser}, {"password", password}}}}}}})}};
  }

  // Needs a successful Start: server_ is dereferenced, and the nested keys exist only once
  // SetRecord has run.
  void ChangePassword(const std::string& password) {
    server_->SetPassword(password);
    std::lock_guard lock(node_mu_);
    record_["sshAuths"][0]["BaseOn"]["Cred"]["password"] = password;
  }

  // The handler expects the new token before the store holds it. A failed ASSERT leaves only this
  // function, not the calling test.
  void SwitchLogin(const std::string& token) {
    {
      std::lock_guard lock(node_mu_);
      login_ = token;
    }
    ASSERT_TRUE(store_->Save(ctx_, token));
  }

  Result<FileList> List(const std::string& path, const Context* ctx = nullptr) {
    return svc().ListFiles(ctx ? *ctx : ctx_, kRegion, Line(), path, "instance", kNode);
  }
  Result<void> DownloadI(const std::string& remote, const std::filesystem::path& local, ProgressReporter* r = nullptr,
                         const Context* ctx = nullptr) {
    return DownloadFile(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), remote, local.string(), "instance", kNode, r);
  }
  Result<void> UploadI(const std::filesystem::path& local, const std::string& remote, ProgressReporter* r = nullptr,
                       const Context* ctx = nullptr) {
    return UploadFileWithChecksum(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), local.string(), remote, "instance", kNode,
                                  "", r);
  }

  // Waits until the pool's figures satisfy `ok`.
  bool WaitStats(const std::function<bool(const InstanceSftpStats&)>& ok) {
    // Uses real time, since clock_ is under the test's control.
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(svc().sftpStats())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::filesystem::path Home() const { return server_->home(); }
  std::string Remote(const std::string& rel) const { return (server_->home() / rel).string(); }

  TestClock clock_;
  std::unique_ptr<Sshd> server_;
  // Declared after server_, so it is destroyed first and its pumps are joined while the server
  // object still exists.
  std::unique_ptr<Relay> relay_;
  std::string reason_;
  std::mutex node_mu_;
  std::condition_variable node_cv_;
  json::Value record_;
  std::string login_ = kLogin;
  int node_reads_ = 0;
  int node_barrier_ = 0;
};

#define START_OR_SKIP() \
  if (!Start()) ZENTORA_SKIP("no loopback sshd: " + reason_)

}  // namespace zentora::fs::testing
