// The pieces of an "ssh" import source that need no connection: the
// address, the private key, the authentication methods, remote path
// normalisation and the two error wrappers. The connecting parts are
// methods of FsService (openSSHImportSource, browseSSHImportSource).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/ssh/auth.h"
#include "internal/ssh/session.h"
#include "services/fs/import_source.h"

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

// The largest private-key file read.
inline constexpr size_t kMaxPrivateKeyFileBytes = 1 << 20;

}  // namespace zentora::fs
