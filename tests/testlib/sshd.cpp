/*
 * Runs a private sshd for tests and offers the helpers it needs for programs, keys and text files.
 * Start writes the account files, host key and configuration into a temporary folder, then clones
 * a child that maps its ids, binds those files over the ones in /etc and executes sshd. The parent
 * learns of a failed setup step through a pipe, and of a listening daemon through its log, which
 * Log and WaitForLog read as well. The session controls find the daemon's descendants through
 * /proc. SilentListener stands apart and needs no daemon.
 */
#include "testlib/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testlib/loopback.h"

namespace zentora::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
// The uid and gid of alice in the private account files, and the id under which the daemon finally
// runs.
constexpr int kInnerUid = 1000;

void WriteText(const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, mode);
}

// Writes a whole text to a /proc file from the forked child (no allocation).
bool WriteProc(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in one write only, so a short count is a failure and is not
  // continued.
  ssize_t n = ::write(fd, text, ::strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(::strlen(text));
}

}  // namespace

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  // Close-on-exec applies to these two descriptors but not to the copies dup2 makes, so the
  // program holds the pipe only as its stdout and stderr, and the reader sees the end once those
  // close.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // Built before fork, so the child has nothing to allocate. The pointers refer to the strings in
  // `argv`, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The output is read to its end before waitpid: a program that writes more than the pipe holds
  // would otherwise block while this process waits for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  if (output) *output = out;
  // A failed execv shows as status 127; a program ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path MakeKeyPair(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                                  const std::string& format, const std::string& passphrase) {
  auto path = dir / name;
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f",
                                path.string()};
  if (!format.empty()) {
    argv.push_back("-m");
    argv.push_back(format);
  }
  std::string out;
  int rc = RunProgram(argv, &out);
  // A failure is recorded on the running test, with ssh-keygen's output, but the path is still
  // returned.
  EXPECT_EQ(rc, 0) << out;
  return path;
}

std::unique_ptr<Sshd> Sshd::Start(const SshdOptions& o, std::string* why) {
  if (!std::filesystem::exists(kSshd)) {
    *why = "sshd is not installed (scripts/setup installs openssh-server)";
    return nullptr;
  }
  std::unique_ptr<Sshd> d(new Sshd());
  const auto& dir = d->dir_.path();
  d->home_ = dir / "home";
  std::filesystem::create_directories(d->home_);
  std::filesystem::create_directories(dir / "etc/pam.d");
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  auto host = MakeKeyPair(dir, "host_key", o.host_key_type, "", "");
  // A .pub file holds the type, the base64 blob and a comment, separated by spaces; the first two
  // words are taken.
  std::istringstream pub(ReadText(host.string() + ".pub"));
  pub >> d->host_type_ >> d->host_b64_;

  std::string hash;
  if (RunProgram({"/usr/bin/openssl", "passwd", "-6", kPassword}, &hash) != 0) {
    *why = "openssl cannot hash the test password";
    return nullptr;
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  const auto rw = std::filesystem::perms(0644);
  WriteText(dir / "etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nsshd:x:1001:1001::/run/sshd:/usr/sbin/nologin\n"
            "alice:x:" +
                std::to_string(kInnerUid) + ":" + std::to_string(kInnerUid) + "::" + d->home_.string() + ":/bin/sh\n",
            rw);
  WriteText(dir / "etc/shadow", "root:*:19000:0:99999:7:::\nalice:" + hash + ":19000:0:99999:7:::\n", rw);
  WriteText(dir / "etc/group", "root:x:0:\nalice:x:" + std::to_string(kInnerUid) + ":\n", rw);
  WriteText(dir / "etc/pam.d/sshd",
            "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n"
            "password required pam_deny.so\n",
            rw);
  WriteText(dir / "authorized_keys", "", std::filesystem::perms(0600));

  auto yes = [](bool b) { return b ? "yes" : "no"; };
  // FreePort releases the port before sshd binds it, so another process can take it in between.
  // Each attempt picks a new port and writes the configuration again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    d->port_ = FreePort();
    std::ostringstream cfg;
    cfg << "Port " << d->port_ << "\nListenAddress 127.0.0.1\nHostKey " << host.string()
        << "\nPidFile none\nStrictModes no\nUsePAM yes\nPasswordAuthentication " << yes(o.password)
        << "\nKbdInteractiveAuthentication " << yes(o.keyboard_interactive) << "\nPubkeyAuthentication "
        << yes(o.public_key) << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string() << "\nSubsystem sftp "
        << (o.sftp_subsystem.empty() ? "internal-sftp" : o.sftp_subsystem)
        << "\nLogLevel DEBUG1\nMaxStartups 100\nMaxSessions 50\n"
        << "PerSourceMaxStartups none\nPerSourcePenalties no\n";
    if (!o.authentication_methods.empty()) cfg << "AuthenticationMethods " << o.authentication_methods << "\n";
    std::string config = cfg.str();
    // This OpenSSH may not know every option above; keep those it reads.
    {
      WriteText(dir / "sshd_config", config, rw);
      std::string out;
      // With -t sshd only checks the configuration. The option is dropped only when the check
      // fails and its output names it.
      if (RunProgram({kSshd, "-t", "-f", (dir / "sshd_config").string()}, &out) != 0 &&
          out.find("PerSourcePenalties") != std::string::npos) {
        config.erase(config.find("PerSourcePenalties no\n"), std::string("PerSourcePenalties no\n").size());
      }
      WriteText(dir / "sshd_config", config, rw);
    }
    // sshd appends to its log, so lines of an earlier attempt would mix with those of this one.
    std::filesystem::remove(dir / "sshd.log");

    // Everything the child needs, prepared before fork.
    const std::string uid_outer = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_outer = "0 " + std::to_string(::getgid()) + " 1";
    // A map line reads inside id, outside id, count. For a test run by uid 1005 the outer map is
    // "0 1005 1" and this one "1000 0 1": the same user is first root, who may mount, and then
    // alice.
    const std::string uid_inner = std::to_string(kInnerUid) + " 0 1";
    const std::string gid_inner = uid_inner;
    std::vector<std::pair<std::string, std::string>> binds;
    for (const char* f : {"passwd", "shadow", "group", "pam.d/sshd"}) {
      binds.emplace_back((dir / "etc" / f).string(), std::string("/etc/") + f);
    }
    const std::string config_path = (dir / "sshd_config").string();
    const std::string log_path = (dir / "sshd.log").string();
    // With -D sshd stays in the foreground, so the cloned pid remains the daemon's and waitpid can
    // tell when it ends.
    const char* argv[] = {kSshd, "-D", "-E", log_path.c_str(), "-f", config_path.c_str(), nullptr};
    // Tells the parent how the setup went: a successful execv closes the write end and the read
    // gives 0 bytes, while a failed step sends its letter first.
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return nullptr;

    // A raw clone straight into a new user and mount namespace: unlike
    // fork and unshare it works from a process with threads, and sanitizer
    // runtimes start no helper thread in the child. The child calls nothing
    // that allocates.
    pid_t pid = static_cast<pid_t>(
        ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid == 0) {
      auto die = [&](char code) {
        (void)!::write(errpipe[1], &code, 1);
        ::_exit(126);
      };
      ::setpgid(0, 0);
      // Without this the kernel refuses an unprivileged process's write to gid_map.
      WriteProc("/proc/self/setgroups", "deny");
      if (!WriteProc("/proc/self/uid_map", uid_outer.c_str()) || !WriteProc("/proc/self/gid_map", gid_outer.c_str())) {
        die('m');
      }
      // Made private through the whole tree, so the bind mounts below do not spread to another
      // mount namespace.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die('p');
      for (const auto& [from, to] : binds) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) die('b');
      }
      // This must follow the mounts: the mount namespace belongs to the first user namespace, and
      // after this step the process has no rights over it.
      if (::unshare(CLONE_NEWUSER) != 0) die('U');
      if (!WriteProc("/proc/self/uid_map", uid_inner.c_str()) || !WriteProc("/proc/self/gid_map", gid_inner.c_str())) {
        die('M');
      }
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(kSshd, const_cast<char* const*>(argv));
      // Reached only when execv fails, since on success it does not return.
      die('e');
    }
    ::close(errpipe[1]);
    char code = 0;
    bool setup_failed = ::read(errpipe[0], &code, 1) == 1;
    ::close(errpipe[0]);
    if (pid < 0 || setup_failed) {
      // The child exits right after reporting its step, so this wait is short and leaves no
      // zombie.
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      *why = std::string("cannot start sshd in a user and mount namespace of its own (step ") + (pid < 0 ? 'c' : code) +
             "): this kernel or container refuses unprivileged user namespaces";
      return nullptr;
    }
    d->pid_ = pid;
    // Wait until it listens, or until it gives up (a port taken meanwhile).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool listening = false;
    while (std::chrono::steady_clock::now() < until) {
      if (d->Log().find("Server listening") != std::string::npos) {
        listening = true;
        break;
      }
      int status = 0;
      // The daemon ended by itself and is now reaped. Clearing pid_ keeps the destructor from
      // signalling a pid the system may have given to another process.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        d->pid_ = -1;
        break;
      }
      pollfd none{};
      ::poll(&none, 0, 10);
    }
    if (listening) return d;
    // Still alive but not listening after ten seconds: it is stopped and reaped here, so the next
    // attempt starts without a leftover daemon.
    if (d->pid_ > 0) {
      ::kill(d->pid_, SIGTERM);
      ::waitpid(d->pid_, nullptr, 0);
      d->pid_ = -1;
    }
    *why = "sshd did not start: " + d->Log();
  }
  return nullptr;
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    // A stopped process acts on SIGTERM only once it continues, so paused sessions are resumed
    // first.
    signalSessions(SIGCONT);
    // Descendants are signalled one by one because the group signal below misses any that moved to
    // a process group of their own.
    signalSessions(SIGTERM);
    ::kill(-pid_, SIGTERM);  // the daemon and its session processes (its own group)
    ::waitpid(pid_, nullptr, 0);
  }
}

// The daemon's own pid starts the walk but is not put in `found`, so it keeps listening whatever
// the sessions receive.
void Sshd::signalSessions(int sig) {
  // Every descendant of the daemon, found through /proc's children lists.
  std::vector<int> todo{pid_}, found;
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    // For a process that has ended meanwhile the text is empty, and its branch simply ends.
    std::istringstream kids(ReadText("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children"));
    int k;
    while (kids >> k) {
      found.push_back(k);
      todo.push_back(k);
    }
  }
  // Sent only after the walk: killing a parent during it would move its children to another
  // process and out of the lists being read.
  for (int k : found) ::kill(k, sig);
}

void Sshd::PauseSessions() { signalSessions(SIGSTOP); }
void Sshd::ResumeSessions() { signalSessions(SIGCONT); }
void Sshd::KillSessions() { signalSessions(SIGKILL); }

void Sshd::SetPassword(const std::string& password) {
  std::string hash;
  EXPECT_EQ(RunProgram({"/usr/bin/openssl", "passwd", "-6", password}, &hash), 0) << hash;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // Rewritten in place: the daemon sees this file through a bind mount of
  // its inode.
  std::ofstream(dir_.path() / "etc/shadow", std::ios::trunc)
      << "root:*:19000:0:99999:7:::\nalice:" << hash << ":19000:0:99999:7:::\n";
}

void Sshd::Authorize(const std::string& line) {
  // A missing line end is added so that the next key starts on a line of its own.
  std::ofstream(dir_.path() / "authorized_keys", std::ios::app) << line << (line.ends_with('\n') ? "" : "\n");
}

std::string Sshd::Log() const { return ReadText(dir_.path() / "sshd.log"); }

bool Sshd::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The log is read before the clock, so even a zero timeout gets one look.
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Polling no descriptors is a plain 10 ms sleep.
    pollfd none{};
    ::poll(&none, 0, 10);
  }
}

SilentListener::SilentListener() {
  auto listener = ListenOnLoopback();
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::jthread([this](std::stop_token st) {
    AcceptUntilStopped(fd_, st, [this](int c) {
      std::lock_guard lock(mu_);
      // Kept open until the destructor, so the client sees an established connection that stays
      // silent rather than one that closes.
      conns_.push_back(c);
    });
  });
}

SilentListener::~SilentListener() {
  thread_.request_stop();
  thread_.join();
  // No lock is needed, as the only thread that adds to the list has been joined.
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

int SilentListener::accepted() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

}  // namespace zentora::testing
