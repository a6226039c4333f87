// What every SSH connection of the cloud file service shares (instance
// files and SSH import sources): the address rule of an instance's SSH
// URL, the error wrapper, the host-key policy and the mapping of a failed
// dial to the user's message, and lexical path cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/appconfig/store.h"
#include "internal/ssh/known_hosts.h"
#include "internal/ssh/session.h"

namespace zentora::fs {

// An instance's SSH URL ("ssh://host:port", "host:port", "host", "[v6]",
// "v6addr") as an endpoint, port 22 where none is written; 1004
// "实例连接地址无效" when unusable.
Result<ssh::Endpoint> resolveSSHAddress(std::string_view sshURL);

// A failure of an instance connection or SFTP call as the user's 1002: the
// error's own text, trimmed, or `fallback` when blank; "实例文件权限不足"
// when it speaks of a denied permission. A cancellation or passed deadline
// is returned unchanged.
Error wrapInstanceError(const Error& e, std::string_view fallback);

// How a refused host key reads: 1002 "SSH 主机密钥已变化，请核实实例身份后检查
// 本地 known_hosts" or "SSH 主机密钥尚未信任"; a key that could not be
// recorded is 1004 "无法保存 SSH 主机密钥". Null for other stages.
std::optional<Error> hostKeyFailure(const ssh::DialError& e);

// What a failed dial tells the user: the caller's cancellation or passed
// deadline as it is; otherwise a failed connect is 1003 `unreachable`, a
// refused host key reads as `hostKeyFailure` says, and any other failure is
// `wrap(error, loginFallback)`.
Error dialFailure(const Context& ctx, const ssh::DialError& e, std::string_view unreachable,
                  Error (*wrap)(const Error&, std::string_view), std::string_view loginFallback);

// Whether a stored terminal.auto_trust_host_key value trusts new hosts: on
// when absent, off only for "0", "n", "no", "off", "false" (trimmed, any
// case).
bool autoTrustHostKey(const std::optional<std::string>& stored);

// The host-key policy every SSH connection of the service shares.
struct SshHostKeys {
  // Where keys are checked and recorded; null: no configuration folder was
  // known, and every connection fails.
  std::shared_ptr<ssh::KnownHosts> known_hosts;
  // The store of terminal.auto_trust_host_key; null: trust new hosts.
  std::shared_ptr<appconfig::Store> settings;

  // The policy over `given`, else over an object of its own for
  // terminal_known_hosts in the configuration folder.
  static SshHostKeys Of(std::shared_ptr<ssh::KnownHosts> given, std::shared_ptr<appconfig::Store> settings);

  Result<std::shared_ptr<ssh::KnownHosts>> knownHosts() const;
  bool trustsNewHosts() const;
};

// Go's path.Clean for a slash path: collapses "//", "." and "..".
std::string cleanSlashPath(std::string_view path);

}  // namespace zentora::fs
