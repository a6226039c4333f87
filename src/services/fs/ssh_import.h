// The pieces of an "ssh" import source that need no connection: the
// address, the private key, the authentication methods, remote path
// normalisation and the two error wrappers; and sshImportSources, which
// connects.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/ssh/auth.h"
#include "internal/ssh/session.h"
#include "internal/ssh/sftp.h"
#include "services/fs/import_source.h"
#include "services/fs/ssh_shared.h"

namespace zentora::fs {

// The endpoint of `sshHost` (with `sshPort` where the host names none).
Result<ssh::Endpoint> resolveSSHImportAddress(std::string_view host, int64_t port);

// The key text: `value` itself when it holds PEM armour of a private key,
// else the content of the local file it names.
Result<std::string> readSSHPrivateKey(std::string_view value);

// The methods offered to the server, in order, from the options.
Result<ssh::AuthMethods> buildSSHAuthMethods(const ImportSourceOptions& options);

// An absolute remote path, cleaned; "/" for blank or ".".
std::string normalizeSSHAbsolutePath(std::string_view path);

// A failed connection or login as the user's 1002 (with the long
// authentication text where the server refused every method); a
// cancellation or passed deadline unchanged.
Error wrapSSHImportError(const Error& e, std::string_view fallback);

// A failed remote path operation: 1001 "SSH 远端路径不存在：<path>" for a
// missing path, else 1002 "<text or fallback>：<path>".
Error wrapSSHPathError(const Error& e, std::string_view fallback, std::string_view path);

// The "ssh" import sources: each call dials its own connection, starts an
// SFTP session on it and closes both when done (a stream, when it is
// closed). Holds no state between calls; thread-safe.
class SshImportSources {
 public:
  // A read of a stream that waits `stall_limit` for the server is ended.
  SshImportSources(SshHostKeys keys, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds handshake_timeout, std::chrono::milliseconds stall_limit);

  // Opens the file at sshPath as a stream; closing the stream closes the
  // file, the SFTP session and the connection.
  Result<ImportSourceStream> open(const Context& ctx, const ImportSourceOptions& options) const;
  // Lists the folder `path` (blank: "/"); the answer's path ends in "/".
  Result<FileList> browse(const Context& ctx, std::string_view path, const ImportSourceOptions& options) const;

 private:
  struct Connection {
    std::shared_ptr<ssh::Session> session;
    std::shared_ptr<ssh::Sftp> sftp;
  };
  Result<Connection> connect(const Context& ctx, const ImportSourceOptions& options) const;
  Result<std::string> resolvePath(const Context& ctx, ssh::Sftp& sftp, std::string_view path) const;

  const SshHostKeys keys_;
  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::milliseconds handshake_timeout_;
  const std::chrono::milliseconds stall_limit_;
};

// The largest private-key file read.
inline constexpr size_t kMaxPrivateKeyFileBytes = 1 << 20;

}  // namespace zentora::fs
