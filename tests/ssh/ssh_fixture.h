// A loopback sshd per test and the dial options that reach it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "internal/ssh/session.h"
#include "internal/ssh/sftp.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"
#include "testlib/temp_dir.h"

namespace zentora::ssh::testing {

using zentora::testing::Sshd;
using zentora::testing::SshdOptions;

// Gives SSH client tests a loopback sshd and the DialOptions to reach it. A test normally starts a
// server through START_SSHD_OR_SKIP, passes it to Options, adjusts the result if needed and hands
// it to MustDial. The fixture owns the servers, so the raw pointers it gives out last as long as
// the test object. Known hosts live under the fixture's own temporary folder.
class SshdTest : public ::testing::Test {
 protected:
  // Starts a server; skips (or fails under CI) where none can run.
  Sshd* StartServer(const SshdOptions& o = {}) {
    std::string why;
    servers_.push_back(Sshd::Start(o, &why));
    if (!servers_.back()) {
      // Drops the null entry just pushed, so servers_ holds running servers only.
      servers_.pop_back();
      reason_ = why;
      return nullptr;
    }
    return servers_.back().get();
  }

  DialOptions Options(const Sshd& server) {
    DialOptions o;
    o.endpoint = {"127.0.0.1", server.port()};
    o.user = Sshd::kUser;
    o.known_hosts = std::make_shared<KnownHosts>(known_hosts_file());
    o.trust_unknown_hosts = true;
    o.connect_timeout = std::chrono::seconds(5);
    o.handshake_timeout = std::chrono::seconds(10);
    return o;
  }

  std::filesystem::path known_hosts_file() const { return dir_.path() / "cfg" / "terminal_known_hosts"; }

  std::shared_ptr<Session> MustDial(const DialOptions& o) {
    auto s = Session::Dial(Context::Background(), o);
    // EXPECT, since ASSERT cannot return a value; callers must handle null.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().error.Text());
    return s ? *s : nullptr;
  }

  std::string reason_;
  zentora::testing::TempDir dir_;
  std::vector<std::unique_ptr<Sshd>> servers_;
};

// Expands to two statements, so it cannot be the body of an unbraced if.
#define START_SSHD_OR_SKIP(var, ...)    \
  Sshd* var = StartServer(__VA_ARGS__); \
  if (!var) ZENTORA_SKIP("no loopback sshd: " + reason_)

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace zentora::ssh::testing
