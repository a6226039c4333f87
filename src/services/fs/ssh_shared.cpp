/*
 * Rules shared by the SSH connections of instances and import sources. SshHostKeys carries the
 * host-key policy: Of fills it, and a connection then asks it for the key store and for whether a
 * new host is accepted. When a dial fails, dialFailure sorts the failure by stage: connect first,
 * then the host key through hostKeyFailure, and the rest through the wrapper that the caller
 * passes in.
 */
#include "services/fs/ssh_shared.h"

#include <vector>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {
constexpr std::string_view kMsgBadInstanceAddress = "实例连接地址无效";
}

Result<ssh::Endpoint> resolveSSHAddress(std::string_view sshURL) {
  auto target = ssh::ResolveTarget(sshURL);
  if (!target) return Fail(codedError(apperr::kBadData, kMsgBadInstanceAddress));
  return target->endpoint;
}

Error wrapInstanceError(const Error& e, std::string_view fallback) {
  if (e.Is(ErrorKind::kCancelled) || e.Is(ErrorKind::kDeadlineExceeded)) return e;
  std::string message(strings::TrimSpace(e.Text()));
  if (message.empty()) message = fallback;
  // The kind where the SFTP status gave it; libssh's own texts carry none.
  if (e.Is(ErrorKind::kPermissionDenied) || strings::ToLower(message).find("permission denied") != std::string::npos) {
    message = "实例文件权限不足";
  }
  return codedError(apperr::kUnauthorized, message);
}

std::optional<Error> hostKeyFailure(const ssh::DialError& e) {
  if (e.stage == ssh::DialStage::kRecordHostKey) return codedError(apperr::kBadData, "无法保存 SSH 主机密钥");
  if (e.stage != ssh::DialStage::kHostKey) return std::nullopt;
  if (e.host_key == ssh::HostKeyMatch::kUnknown) return codedError(apperr::kUnauthorized, "SSH 主机密钥尚未信任");
  return codedError(apperr::kUnauthorized, "SSH 主机密钥已变化，请核实实例身份后检查本地 known_hosts");
}

Error dialFailure(const Context& ctx, const ssh::DialError& e, std::string_view unreachable,
                  Error (*wrap)(const Error&, std::string_view), std::string_view loginFallback) {
  if (e.stage == ssh::DialStage::kConnect) {
    // The context is asked, not the dial's error: a connect that ran out of its own time leaves
    // ctx without an error and so reads as `unreachable`.
    if (auto err = ctx.Err(); !err) return err.error();
    return codedError(apperr::kNetwork, std::string(unreachable));
  }
  if (auto refused = hostKeyFailure(e)) return *refused;
  return wrap(e.error, loginFallback);
}

bool autoTrustHostKey(const std::optional<std::string>& stored) {
  if (!stored) return true;
  auto v = strings::ToLower(strings::TrimSpace(*stored));
  return !(v == "0" || v == "n" || v == "no" || v == "off" || v == "false");
}

SshHostKeys SshHostKeys::Of(std::shared_ptr<ssh::KnownHosts> given, std::shared_ptr<appconfig::Store> settings) {
  SshHostKeys keys;
  keys.settings = std::move(settings);
  if (given) {
    keys.known_hosts = std::move(given);
  } else if (auto opened = ssh::KnownHosts::OpenDefault()) {
    // A failed open is dropped here and known_hosts stays null; knownHosts turns that into an
    // error when a connection asks for the store.
    keys.known_hosts = std::move(*opened);
  }
  return keys;
}

Result<std::shared_ptr<ssh::KnownHosts>> SshHostKeys::knownHosts() const {
  if (known_hosts) return known_hosts;
  // No configuration folder was known when the service was built.
  TRY(ssh::DefaultKnownHostsFile());
  // Reached when a default file can be named now although known_hosts is null. Nothing is opened
  // this late, so the call still fails.
  return Fail(Error::Text("ssh: no known-hosts file"));
}

bool SshHostKeys::trustsNewHosts() const {
  if (!settings) return true;
  return autoTrustHostKey(settings->Get("terminal.auto_trust_host_key"));
}

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const auto& part : strings::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the last real name. With none left it is dropped below the root, so
      // "/../a" gives "/a", and kept in a relative path, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  out += strings::Join(parts, "/");
  return out.empty() ? "." : out;
}

}  // namespace zentora::fs
