// A real OpenSSH sshd for tests, on a free loopback port with its own host
// key, users and configuration, and a listener that accepts connections and
// never says a word.
//
// The daemon runs as an ordinary process of the test's user: it is started
// inside a user and mount namespace of its own where a private /etc/passwd,
// /etc/shadow, /etc/group and /etc/pam.d/sshd (bind-mounted over the real
// ones, visible to nothing else) give it the test user "alice" with a known
// password, so password and keyboard-interactive logins work without root
// and without touching the machine's users. Where the kernel refuses user
// namespaces, Start fails with the reason and the test skips through
// ZENTORA_SKIP (testlib/skip.h), which fails under CI.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testlib/temp_dir.h"

namespace zentora::testing {

struct SshdOptions {
  bool password = true;
  bool keyboard_interactive = true;
  bool public_key = true;
  // sshd's AuthenticationMethods, e.g. "publickey,password"; empty: any one.
  std::string authentication_methods;
  // ssh-keygen's -t for the host key.
  std::string host_key_type = "ed25519";
  // The command sshd runs for the sftp subsystem; empty: its internal one.
  std::string sftp_subsystem{};
};

class Sshd {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "secret pw";

  // Starts the daemon and waits until it listens; null with `why` set when
  // this machine cannot run it.
  static std::unique_ptr<Sshd> Start(const SshdOptions& options, std::string* why);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // The login folder of the test user (it owns it inside the daemon's view).
  const std::filesystem::path& home() const { return home_; }
  // The host key's type and base64 blob, as known_hosts writes them.
  const std::string& host_key_type() const { return host_type_; }
  const std::string& host_key_base64() const { return host_b64_; }
  // Adds a public-key line to the user's authorized keys.
  void Authorize(const std::string& public_key_line);
  // Stops (SIGSTOP) or resumes every process the daemon started for its
  // connections, so a server can be made to fall silent mid-transfer.
  void PauseSessions();
  void ResumeSessions();
  // Kills (SIGKILL) every process the daemon started for its connections:
  // the server side of each connection vanishes.
  void KillSessions();
  // Changes the test user's password for later logins.
  void SetPassword(const std::string& password);
  // The daemon's log so far.
  std::string Log() const;
  // Waits until the log holds `text`; false after `timeout`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  Sshd() = default;
  TempDir dir_;
  std::filesystem::path home_;
  std::string host_type_;
  std::string host_b64_;
  int port_ = 0;
  int pid_ = -1;
  void signalSessions(int sig);
};

// A TCP listener on a free loopback port that accepts every connection and
// never sends a byte.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  mutable std::mutex mu_;
  std::jthread thread_;
};

// Runs a program (argv, no shell); its exit status, -1 when it did not run.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A fresh key pair made by ssh-keygen: `type` ("ed25519", "rsa", "ecdsa"),
// `format` ("" for OpenSSH's own, "PEM", "PKCS8"), passphrase "" for none.
// Returns the private-key path; the public key is beside it with ".pub".
std::filesystem::path MakeKeyPair(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                                  const std::string& format, const std::string& passphrase);

std::string ReadText(const std::filesystem::path& p);

}  // namespace zentora::testing
