// SSH import sources: every call dials its own connection, starts an SFTP
// session on it and closes both when done (a stream, when it is closed).
#include "services/fs/ssh_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"
#include "binding/host.h"
#include "internal/apperr/apperr.h"
#include "internal/dialogutil/dialogutil.h"
#include "internal/ssh/sftp.h"
#include "services/fs/fs_service.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

constexpr std::string_view kMsgAuthFailed =
    "SSH 认证失败：请确认用户名正确、服务器 authorized_keys "
    "已配置该私钥对应公钥；如果服务器要求私钥后继续输入登录密码，"
    "请在私钥模式下填写账号密码";

// Reads at most `limit` + 1 bytes of a local file, so that no path (a
// device, a huge file) can exhaust memory.
Result<std::string> ReadCapped(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(paths::SystemError("open", path, errno));
  std::string out;
  char buf[16384];
  // Runs until more than `limit` bytes are held. The last read may overshoot by up to one buffer,
  // so callers compare the size with the limit to detect a file that is too long.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// A port written in the host text wins over the `port` argument: "db.local:2222" stays as it is,
// while "db.local" with port 0 becomes "db.local:22". Text with "://" goes to resolveSSHAddress,
// and the argument is not used there.
Result<ssh::Endpoint> resolveSSHImportAddress(std::string_view host_in, int64_t port) {
  auto host = strings::TrimSpace(host_in);
  if (host.empty()) return Fail(Invalid("SSH 主机不能为空"));
  if (host.find("://") != std::string_view::npos) return resolveSSHAddress(host);
  ssh::SplitFailure why{};
  std::string joined(host);
  if (!ssh::SplitHostPort(host, &why)) {
    // These two failures mean a host given without a port, the second one covering a bare IPv6
    // address with its many colons. Any other failure is a malformed address.
    if (why != ssh::SplitFailure::kMissingPort && why != ssh::SplitFailure::kTooManyColons) {
      return Fail(Invalid("SSH 主机地址无效"));
    }
    joined = ssh::JoinHostPort(host, std::to_string(port > 0 ? port : 22));
  }
  auto ep = ssh::ParseEndpoint(joined);
  if (!ep) return Fail(Invalid("SSH 主机地址无效"));
  return *ep;
}

// Accepts either the key text itself or the path of a local file. Only a value with both PEM
// markers counts as key text; anything else is opened as a path.
Result<std::string> readSSHPrivateKey(std::string_view value) {
  auto v = strings::TrimSpace(value);
  if (v.empty()) return Fail(Invalid("SSH 私钥文件不能为空"));
  if (v.find("-----BEGIN ") != std::string_view::npos && v.find("PRIVATE KEY-----") != std::string_view::npos) {
    return std::string(v);
  }
  auto bytes = ReadCapped(std::string(v), kMaxPrivateKeyFileBytes);
  if (!bytes) return Fail(Invalid("SSH 私钥文件读取失败"));
  if (bytes->size() > kMaxPrivateKeyFileBytes) return Fail(Invalid("SSH 私钥无效"));
  if (strings::TrimSpace(*bytes).empty()) return Fail(Invalid("SSH 私钥文件不能为空"));
  return *bytes;
}

// Registers the methods the dial may use. A password is offered as keyboard-interactive as well,
// since some servers accept only that form. With a key, a password is optional and is added after
// it, for servers that ask for both.
Result<ssh::AuthMethods> buildSSHAuthMethods(const ImportSourceOptions& o) {
  auto type = strings::ToLower(strings::TrimSpace(o.sshAuthType));
  std::string password(strings::TrimSpace(o.sshPassword));
  ssh::AuthMethods methods;
  if (type.empty() || type == "password") {
    if (password.empty()) return Fail(Invalid("SSH 密码不能为空"));
    methods.Password(password).KeyboardInteractive(password);
    return methods;
  }
  if (type != "privatekey" && type != "private_key") return Fail(Invalid("SSH 授权方式无效"));
  auto text = TRY(readSSHPrivateKey(o.sshPrivateKey));
  auto key = ssh::ParsePrivateKey(text, strings::TrimSpace(o.sshPassphrase));
  if (!key) {
    return Fail(Invalid(key.error() == ssh::KeyFailure::kNeedsPassphrase ? "SSH 私钥需要口令" : "SSH 私钥无效"));
  }
  methods.PublicKey(*key);
  if (!password.empty()) methods.Password(password).KeyboardInteractive(password);
  return methods;
}

// Makes a path absolute from the root: blank and "." give "/", and "data/x" gives "/data/x".
// Home-relative paths have to be resolved by resolvePath first.
std::string normalizeSSHAbsolutePath(std::string_view path) {
  std::string p(strings::BlankAsEmpty(path));
  if (p.empty() || p == ".") return "/";
  if (!p.starts_with('/')) p = "/" + p;
  p = cleanSlashPath(p);
  return p == "." || p.empty() ? "/" : p;
}

Error wrapSSHImportError(const Error& e, std::string_view fallback) {
  // These two kinds pass through unwrapped, so that the caller can still tell a cancelled or
  // expired call from a refused one.
  if (e.Is(ErrorKind::kCancelled) || e.Is(ErrorKind::kDeadlineExceeded)) return e;
  std::string message(strings::TrimSpace(e.Text()));
  if (message.empty()) message = fallback;
  auto lower = strings::ToLower(message);
  // The match is on the wording of the SSH layer's error; if that text changes, the user sees the
  // raw message instead of the advice.
  if (lower.find("unable to authenticate") != std::string::npos ||
      lower.find("no supported methods remain") != std::string::npos) {
    message = kMsgAuthFailed;
  }
  return codedError(apperr::kUnauthorized, message);
}

// A missing path is an input error, and other failures carry kUnauthorized with the path appended.
// Cancellation is not looked at here: open and browse check the context before they return this
// result.
Error wrapSSHPathError(const Error& e, std::string_view fallback, std::string_view path) {
  auto p = normalizeSSHAbsolutePath(path);
  if (ssh::IsNotExist(e)) return Invalid("SSH 远端路径不存在：" + p);
  std::string message(strings::TrimSpace(e.Text()));
  if (message.empty()) message = fallback;
  return codedError(apperr::kUnauthorized, message + "：" + p);
}

// ------------------------------------------------------------ the service

namespace {

// The file, its SFTP session and its connection, closed in that order.
class CascadingReadCloser : public ImportReader {
 public:
  CascadingReadCloser(const Context& ctx, std::shared_ptr<ssh::File> file, std::shared_ptr<ssh::Sftp> sftp,
                      std::shared_ptr<ssh::Session> session)
      : ctx_(ctx), file_(std::move(file)), sftp_(std::move(sftp)), session_(std::move(session)) {
    // The callback holds a bare pointer, which is valid because Close drops the registration
    // before it closes the session. The abort is what ends a read still waiting on the network
    // when the context is done.
    cancel_.emplace(ctx_.OnDone([s = session_.get()] { s->Abort(); }));
  }
  ~CascadingReadCloser() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t max) override {
    auto n = file_->Read(buf, max);
    if (n) return n;
    // The causes are asked in order, stall first and then the context, because an aborted session
    // makes the file's own error a mere consequence. That error is returned only when neither
    // applies.
    if (session_->Stalled()) return Fail(codedError(apperr::kNetwork, kMsgTimeout));
    if (auto err = ctx_.Err(); !err) return Fail(err.error());
    return Fail(n.error());
  }

  // May be called again, as the destructor does after an explicit Close; later calls return Ok. A
  // failure to close the file is kept until the session and connection are closed too, so it
  // cannot leave them open.
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    cancel_.reset();
    std::optional<Error> first;
    if (auto r = file_->Close(); !r && !first) first = r.error();
    sftp_->Close();
    session_->Close();
    if (first) return Fail(*first);
    return Ok();
  }

 private:
  Context ctx_;
  std::shared_ptr<ssh::File> file_;
  std::shared_ptr<ssh::Sftp> sftp_;
  std::shared_ptr<ssh::Session> session_;
  std::optional<DoneRegistration> cancel_;
  bool closed_ = false;
};

}  // namespace

SshImportSources::SshImportSources(SshHostKeys keys, std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds handshake_timeout, std::chrono::milliseconds stall_limit)
    : keys_(std::move(keys)),
      connect_timeout_(connect_timeout),
      handshake_timeout_(handshake_timeout),
      stall_limit_(stall_limit) {}

// Checks address, user, credentials and known hosts before dialling, so bad input fails without
// network traffic. On success the caller owns the open connection and must close the SFTP session
// and then the SSH session.
Result<SshImportSources::Connection> SshImportSources::connect(const Context& ctx, const ImportSourceOptions& o) const {
  auto endpoint = TRY(resolveSSHImportAddress(o.sshHost, o.sshPort));
  std::string user(strings::TrimSpace(o.sshUsername));
  if (user.empty()) return Fail(Invalid("SSH 用户名不能为空"));
  auto auth = TRY(buildSSHAuthMethods(o));
  auto known = keys_.knownHosts();
  if (!known) return Fail(codedError(apperr::kBadData, "无法保存 SSH 主机密钥"));

  ssh::DialOptions d;
  d.endpoint = endpoint;
  d.user = user;
  d.auth = std::move(auth);
  d.known_hosts = *known;
  d.trust_unknown_hosts = keys_.trustsNewHosts();
  d.connect_timeout = connect_timeout_;
  d.handshake_timeout = handshake_timeout_;
  auto session = ssh::Session::Dial(ctx, d);
  if (!session)
    return Fail(dialFailure(ctx, session.error(), "SSH 连接失败，请稍后重试", wrapSSHImportError,
                            "SSH 连接失败，请检查账号或密钥"));
  (*session)->WatchStalls(stall_limit_);
  // Dial is given the context, but Sftp::Open is not; this registration is what lets a
  // cancellation interrupt it. It is dropped before returning, so callers set up their own.
  std::optional<DoneRegistration> abort_on_end;
  abort_on_end.emplace(ctx.OnDone([s = session->get()] { s->Abort(); }));
  auto sftp = ssh::Sftp::Open(*session);
  abort_on_end.reset();
  if (!sftp) {
    (*session)->Close();
    // The context's error goes first: after an abort, the SFTP error would only describe the
    // broken session.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(wrapInstanceError(sftp.error(), "SSH 文件服务不可用"));
  }
  return Connection{*session, *sftp};
}

// Only a path that is neither blank nor absolute costs a round trip, to ask for the server's
// current directory. If that is "/home/app", both "~/x.csv" and "x.csv" become "/home/app/x.csv".
Result<std::string> SshImportSources::resolvePath(const Context& ctx, ssh::Sftp& sftp, std::string_view path) const {
  std::string p(strings::BlankAsEmpty(path));
  if (p.empty()) return std::string("/");
  if (p.starts_with('/')) return normalizeSSHAbsolutePath(p);
  auto home = sftp.RealPath(".");
  if (!home) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(wrapInstanceError(home.error(), "获取 SSH 当前目录失败"));
  }
  if (p == "~") return normalizeSSHAbsolutePath(*home);
  if (p.starts_with("~/")) p = p.substr(2);
  return normalizeSSHAbsolutePath(*home + "/" + p);
}

// Opens the file and passes the connection on to the returned reader, which closes it. Until then
// each early exit after connect has to go through `fail`, or the connection would stay open.
Result<ImportSourceStream> SshImportSources::open(const Context& ctx, const ImportSourceOptions& o) const {
  auto conn = TRY(connect(ctx, o));
  // Every failure below closes the session and then the connection.
  auto fail = [&](Error e) -> Result<ImportSourceStream> {
    conn.sftp->Close();
    conn.session->Close();
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(std::move(e));
  };
  std::optional<DoneRegistration> abort_on_end;
  abort_on_end.emplace(ctx.OnDone([s = conn.session.get()] { s->Abort(); }));
  auto path = resolvePath(ctx, *conn.sftp, o.sshPath);
  if (!path) return fail(path.error());
  // resolvePath turns a blank path into "/", so this also catches a path that was not filled in.
  if (*path == "/") return fail(Invalid("SSH 远端文件路径不能为空"));
  auto info = conn.sftp->Stat(*path);
  if (!info) return fail(wrapSSHPathError(info.error(), "获取 SSH 文件信息失败", *path));
  if (info->is_dir) return fail(Invalid("请选择 SSH 远端文件"));
  auto file = conn.sftp->OpenFile(*path, O_RDONLY);
  if (!file) return fail(wrapSSHPathError(file.error(), "读取 SSH 远端文件失败", *path));
  // The registration ends here because the reader makes one of its own for as long as the stream
  // lives.
  abort_on_end.reset();
  ImportSourceStream out;
  out.reader = std::make_unique<CascadingReadCloser>(ctx, *file, conn.sftp, conn.session);
  out.size = info->size;
  return out;
}

Result<FileList> SshImportSources::browse(const Context& ctx, std::string_view folder,
                                          const ImportSourceOptions& o) const {
  auto conn = TRY(connect(ctx, o));
  // Closes the connection on every way out, including the early return hidden in TRY.
  struct Closer {
    Connection& c;
    ~Closer() {
      c.sftp->Close();
      c.session->Close();
    }
  } close_at_end{conn};
  // Declared after the closer and so destroyed before it: the abort callback is gone by the time
  // the session closes.
  std::optional<DoneRegistration> abort_on_end;
  abort_on_end.emplace(ctx.OnDone([s = conn.session.get()] { s->Abort(); }));
  auto path = TRY(resolvePath(ctx, *conn.sftp, folder));
  auto entries = conn.sftp->ReadDir(path);
  if (!entries) {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(wrapSSHPathError(entries.error(), "获取 SSH 文件列表失败", path));
  }
  FileList out;
  out.path = ensureDirPath(path);
  for (const auto& e : *entries) {
    FileItem item;
    item.name = e.name;
    item.size = e.size;
    item.isDir = e.is_dir;
    // Without a time from the server, both fields keep their defaults. The entry offers no
    // creation time here, so the modification time stands in for it.
    if (e.has_mtime) {
      item.modTime = Timestamp{e.mtime_sec, static_cast<int32_t>(e.mtime_nsec)};
      item.createTime = item.modTime;
    }
    out.infos.push_back(std::move(item));
  }
  return out;
}

Result<std::string> FsService::SelectSSHPrivateKeyFile() {
  auto* host = options_.host.get();
  if (!host) return Fail(Error::Text("application not ready"));
  shell::FileDialogOptions dialog;
  dialog.title = "选择 SSH 私钥文件";
  dialog.choose_directories = false;
  dialog.multiple = false;
  auto chosen = host->OpenFileDialog(dialog);
  // A dismissed dialog is not an error: it gives an empty path, as does an empty selection, and
  // the caller has to treat that as no choice made. It is tested before the general failure check,
  // which would otherwise report it.
  if (dialogutil::IsCancelled(chosen)) return std::string();
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::string();
  return chosen->front();
}

}  // namespace zentora::fs
