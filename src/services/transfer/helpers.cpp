/*
 * Turns transfer inputs into the forms the engine stores, shows and compares. Import options are
 * sealed and encoded as JSON for storage, then decoded and opened again in the reverse order,
 * while the display text is built from the stored form and opens only the HTTP link. The path
 * functions share one convention: folders end in a slash, files do not, and both start with one.
 * The functions hold no state between calls; what they need, such as the secret manager or the
 * retry policy, is passed in.
 */
#include "services/transfer/helpers.h"

#include <chrono>
#include <cstdio>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "internal/logger/logger.h"
#include "internal/secret/secret.h"
#include "services/fs/names.h"

namespace zentora::transfer {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The five secret members in their fixed order.
template <typename Fn>
Result<void> ForEachSecret(fs::ImportSourceOptions& o, Fn&& fn) {
  for (std::string* member :
       {&o.s3SecretAccessKey, &o.s3SessionToken, &o.sshPassword, &o.sshPrivateKey, &o.sshPassphrase}) {
    // Stops at the first failure, leaving the members before it already converted and the rest as
    // they were.
    TRY(fn(*member));
  }
  return Ok();
}

// A blank path gives "/", and "data/x" gives "/data/x".
std::string LeadingSlash(std::string_view path) {
  auto p = Trimmed(path);
  return p.starts_with('/') ? p : "/" + p;
}

bool HttpLinkNeedsSeal(std::string_view link) {
  // User information always comes with an at sign and a query with a
  // question mark; a link that already looks sealed is sealed again so that
  // one decryption gives back exactly what was stored.
  return link.find_first_of("@?") != std::string_view::npos || secret::IsEncrypted(link);
}

std::string SourceType(const fs::ImportSourceOptions& o) { return strings::ToLower(strings::TrimSpace(o.sourceType)); }

}  // namespace

std::string randomTransferChecksum() {
  if (auto bytes = encoding::RandomBytes(16)) return encoding::HexEncode(*bytes);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[32];
  // A 64-bit value takes at most 16 hexadecimal digits, so the text and its terminator fit in the
  // buffer.
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(ns));
  return buf;
}

Result<void> encryptImportSecrets(secret::Manager& secrets, fs::ImportSourceOptions& options) {
  TRY(ForEachSecret(options, [&secrets](std::string& member) -> Result<void> {
    member = TRY(secrets.EncryptString(member));
    return Ok();
  }));
  if (HttpLinkNeedsSeal(options.httpURL)) options.httpURL = TRY(secrets.EncryptString(options.httpURL));
  return Ok();
}

Result<void> decryptImportSecrets(secret::Manager& secrets, fs::ImportSourceOptions& options) {
  TRY(ForEachSecret(options, [&secrets](std::string& member) -> Result<void> {
    member = TRY(secrets.DecryptString(member));
    return Ok();
  }));
  // A link stored in the clear (by an earlier version, or one without
  // credentials) reads back unchanged.
  options.httpURL = TRY(secrets.DecryptString(options.httpURL));
  return Ok();
}

// The payload is taken by value, so sealing it, even halfway before a failure, leaves the caller's
// options in plain text.
Result<std::string> encodeImportTaskPayload(secret::Manager& secrets, ImportTaskPayload payload) {
  if (!encryptImportSecrets(secrets, payload.options)) {
    return Fail(Error::Coded(apperr::kInvalidInput, "导入敏感参数加密失败"));
  }
  auto text = json::Encode(payload);
  if (!text) return Fail(Error::Coded(apperr::kInvalidInput, "导入参数无效"));
  return *text;
}

Result<fs::ImportSourceOptions> decodeImportTaskPayload(secret::Manager& secrets, std::string_view text) {
  auto trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return Fail(Error::Coded(apperr::kInvalidInput, "导入参数不能为空"));
  auto payload = json::Decode<ImportTaskPayload>(trimmed);
  if (!payload) return Fail(Error::Coded(apperr::kInvalidInput, "导入参数解析失败"));
  if (!decryptImportSecrets(secrets, payload->options)) {
    return Fail(Error::Coded(apperr::kInvalidInput, "导入敏感参数解密失败"));
  }
  return payload->options;
}

// Any payload that cannot be decoded, and any unknown source type, shows as "".
std::string importPayloadDisplay(secret::Manager& secrets, std::string_view stored) {
  auto payload = json::Decode<ImportTaskPayload>(strings::TrimSpace(stored));
  if (!payload) return "";
  const auto& o = payload->options;
  const std::string type = SourceType(o);
  if (type == "s3") return "s3://" + Trimmed(o.s3Bucket) + "/" + std::string(strings::TrimLeft(Trimmed(o.s3Key), "/"));
  if (type == "ssh") {
    int64_t port = o.sshPort > 0 ? o.sshPort : 22;
    return "ssh://" + Trimmed(o.sshHost) + ":" + std::to_string(port) + LeadingSlash(o.sshPath);
  }
  if (type == "netdisk") {
    return "netdisk://" + std::to_string(o.netdiskDomain) + LeadingSlash(o.netdiskPath);
  }
  if (type == "http") {
    auto link = secrets.DecryptString(o.httpURL);
    if (!link) return "";
    auto u = url::Parse(strings::TrimSpace(*link));
    if (!u || u->host.empty()) return "";
    // Built from an empty URL by copying chosen parts, so user information and the query are left
    // out without having to be removed.
    url::URL shown;
    shown.scheme = u->scheme;
    shown.host = u->host;
    shown.path = u->path;
    shown.raw_path = u->raw_path;
    return shown.String();
  }
  return "";
}

std::string resolveTransferErrorMessage(TaskKind kind, const Error* err) {
  if (!err) return "";
  // A coded error with a blank message falls through to the error's text, then to the fixed text
  // for the kind.
  if (auto coded = err->AsCoded()) {
    auto msg = Trimmed(coded->message);
    if (!msg.empty()) return msg;
  }
  auto text = Trimmed(err->Text());
  if (!text.empty()) return text;
  if (kind == TaskKind::kUpload) return "上传失败";
  if (kind == TaskKind::kImport) return "导入失败";
  return "下载失败";
}

bool isAlreadyExistsError(const Error* err) {
  if (!err) return false;
  if (err->Is(ErrorKind::kAlreadyExists)) return true;
  if (auto coded = err->AsCoded(); coded && coded->code == apperr::RemoteCode(54)) return true;
  // A coded message holding "已存在" shows in the text too.
  return err->Text().find("已存在") != std::string::npos;
}

Result<std::pair<std::string, int64_t>> normalizeScopeSelection(std::string_view scopeType, int64_t groupID) {
  auto type = Trimmed(scopeType);
  // Personal space has no group, so a group ID passed along with it is ignored: ("personal", 7)
  // gives ("personal", 0).
  if (type.empty() || type == "personal") return std::pair<std::string, int64_t>{"personal", 0};
  // Doubles as the test for a known type: still null after the three comparisons, it means the
  // type is not accepted. The comparisons are case-sensitive, so "Team" is refused.
  const char* missing = nullptr;
  if (type == "team") missing = "请选择团队";
  if (type == "course") missing = "请选择课程";
  if (type == "instance") missing = "请选择实例";
  if (!missing) return Fail(Error::Coded(apperr::kInvalidInput, "存储空间类型无效"));
  if (groupID <= 0) return Fail(Error::Coded(apperr::kInvalidInput, missing));
  return std::pair<std::string, int64_t>{type, groupID};
}

// "a/b" becomes "/a/b/". The result is never empty and always ends in a slash, which joinFilePath
// relies on.
std::string normalizeDirPath(std::string_view path) {
  std::string p(strings::BlankAsEmpty(path));
  if (p.empty() || p == "/") return "/";
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  if (!p.ends_with('/')) p.push_back('/');
  return p;
}

// "a/b/" becomes "/a/b". A path of nothing but slashes ends up empty, since the root is not a
// file.
std::string normalizeFilePath(std::string_view path) {
  std::string p(strings::BlankAsEmpty(path));
  if (p.empty()) return "";
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string joinDirPath(std::string_view base, std::string_view name) {
  auto dir = normalizeDirPath(base);
  auto n = std::string(strings::TrimLeft(name, "/"));
  if (n.empty()) return dir;
  return normalizeDirPath(dir + n);
}

std::string joinFilePath(std::string_view base, std::string_view name) {
  auto dir = normalizeDirPath(base);
  // Removes the slash that normalizeDirPath guarantees. The root becomes "" here, so joining "/"
  // and "x" gives "/x" and not "//x".
  dir.pop_back();
  auto n = std::string(strings::TrimLeft(name, "/"));
  if (n.empty()) return dir;
  return dir + "/" + n;
}

// "/a/b/" gives "b", and "/" gives "".
std::string lastPathElement(std::string_view path) {
  auto p = strings::TrimRight(path, "/");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string importSourcePath(const fs::ImportSourceOptions& options) {
  auto type = SourceType(options);
  if (type == "ssh") return std::string(strings::BlankAsEmpty(options.sshPath));
  if (type == "netdisk") return std::string(strings::BlankAsEmpty(options.netdiskPath));
  if (type == "s3") return std::string(strings::BlankAsEmpty(options.s3Key));
  return "";
}

// Works on its own copy; a type without a source path, such as "http", comes back unchanged.
fs::ImportSourceOptions withImportSourcePath(fs::ImportSourceOptions options, std::string_view path) {
  auto type = SourceType(options);
  if (type == "ssh") options.sshPath = std::string(path);
  if (type == "netdisk") options.netdiskPath = std::string(path);
  if (type == "s3") options.s3Key = std::string(path);
  return options;
}

bool importSourceIsDir(const fs::ImportSourceOptions& options) {
  auto type = SourceType(options);
  // Types other than these three are never folders, even when an HTTP link ends in a slash.
  if (type != "netdisk" && type != "s3" && type != "ssh") return false;
  return strings::TrimSpace(importSourcePath(options)).ends_with('/');
}

Result<std::string> sanitizeLocalName(std::string_view name) {
  TRY(fs::checkLocalName(name));
  return std::string(name);
}

// With dir "/d", the name "a" is "a" relative to it and passes, while a name of ".." would resolve
// to "/", be ".." relative to it and be refused. The comparison is on path text alone and does not
// look at the disk.
Result<std::filesystem::path> localChildPath(const std::filesystem::path& dir, std::string_view name) {
  auto clean = TRY(sanitizeLocalName(name));
  auto base = dir.lexically_normal();
  auto joined = (base / clean).lexically_normal();
  auto rel = joined.lexically_relative(base);
  // The empty test must come first, as the last one dereferences begin().
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    return Fail(Error::Text("local path leaves the download folder"));
  }
  return joined;
}

// Only the last dot counts: "a.tar.gz" with 2 gives "a.tar (2).gz", and ".profile" with 1 gives
// ".profile (1)".
std::string numberedName(std::string_view name, int n) {
  auto dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

Result<void> persistTransferWrite(const Context& ctx, int64_t taskID, std::string_view label,
                                  const std::function<Result<void>(const Context&)>& write,
                                  const PersistPolicy& policy) {
  Result<void> last = Ok();
  for (int attempt = 1;; ++attempt) {
    last = write(ctx);
    if (last) return Ok();
    // SQLite keeps the primary code in the low byte of an extended one: 261 & 0xff is 5, so that
    // form of busy is retried too.
    const int primary = last.error().DatabaseCode() & 0xff;
    const bool retryable = primary == 5 || primary == 6;
    // Tested after the write, so at least one try is made whatever the policy says. With the
    // defaults, the waits are 50 ms and 100 ms, and the third failure ends the loop.
    if (!retryable || attempt >= policy.attempts) break;
    if (ctx.WaitFor(policy.step * attempt)) {
      last = ctx.Err();
      // Leaving the loop must carry a failure, so a context that ended without an error of its own
      // counts as cancelled.
      if (last) last = Fail(Error::Cancelled());
      break;
    }
  }
  if (logger::Default()) {
    logger::Error("transfer_state_persist_failed",
                  {{"taskId", taskID}, {"status", std::string(label)}, {"error", last.error().Text()}});
  }
  return last;
}

}  // namespace zentora::transfer
