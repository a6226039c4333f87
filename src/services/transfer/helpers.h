// Pure helpers of the transfer engine: cloud path forms, scope
// normalisation, the upload checksum, the import payload with its secrets
// encrypted, error texts, local download names, and the guarded write of
// one task row with its retry on a busy or locked database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "internal/secret/secret.h"
#include "services/fs/import_options.h"
#include "services/transfer/types.h"

namespace zentora::transfer {

// 32 lowercase hexadecimal digits from the secure random source; the time
// in Unix nanoseconds in hexadecimal when that source fails.
std::string randomTransferChecksum();

// Encrypts the five secret members in place (s3SecretAccessKey,
// s3SessionToken, sshPassword, sshPrivateKey, sshPassphrase) with the
// secret manager, and the HTTP link when it can carry user information or a
// query (passwords, signatures, tokens) or already looks sealed; empty
// members stay empty. Decryption takes values stored in the clear unchanged.
Result<void> encryptImportSecrets(secret::Manager& secrets, fs::ImportSourceOptions& options);
Result<void> decryptImportSecrets(secret::Manager& secrets, fs::ImportSourceOptions& options);

// The stored payload: compact JSON {"options":{...}} with the secrets
// encrypted. 1001 "导入敏感参数加密失败" or "导入参数无效".
Result<std::string> encodeImportTaskPayload(secret::Manager& secrets, ImportTaskPayload payload);
// The options of a stored payload with the secrets in plain. 1001
// "导入参数不能为空", "导入参数解析失败" or "导入敏感参数解密失败".
Result<fs::ImportSourceOptions> decodeImportTaskPayload(secret::Manager& secrets, std::string_view text);

// What a stored payload may show to the front end, agents and logs: the
// source without credentials, identifiers of access or query strings
// ("s3://bucket/key", "https://host/path", "ssh://host:22/path",
// "netdisk://<region>/<path>"). Decrypts only a sealed HTTP link, to strip
// it; a link that cannot be decrypted shows as "".
std::string importPayloadDisplay(secret::Manager& secrets, std::string_view stored);

// The message of a failed transfer: the coded message, else the error's
// text, else "上传失败", "导入失败" or "下载失败" by kind; empty for none.
std::string resolveTransferErrorMessage(TaskKind kind, const Error* err);

// A folder that already exists: a failure of the already-exists kind, a
// coded 200054, or "已存在" in its text.
bool isAlreadyExistsError(const Error* err);

// "personal" (group 0), or "team", "course", "instance" with a group above 0.
Result<std::pair<std::string, int64_t>> normalizeScopeSelection(std::string_view scopeType, int64_t groupID);

// The path forms keep every name byte for byte; only a blank path counts
// as empty (the root for a folder).
std::string normalizeDirPath(std::string_view path);
std::string normalizeFilePath(std::string_view path);
std::string joinDirPath(std::string_view base, std::string_view name);
std::string joinFilePath(std::string_view base, std::string_view name);
// The last element of a "/"-separated path, trailing "/" ignored.
std::string lastPathElement(std::string_view path);

// The source path of the options' own type ("ssh", "netdisk", "s3"), as
// given (empty when blank); empty for any other type.
std::string importSourcePath(const fs::ImportSourceOptions& options);
fs::ImportSourceOptions withImportSourcePath(fs::ImportSourceOptions options, std::string_view path);
bool importSourceIsDir(const fs::ImportSourceOptions& options);

// A name kept byte for byte as one element of a local path, or the
// refusal of fs::checkLocalName naming it.
Result<std::string> sanitizeLocalName(std::string_view name);
// `dir` / `name` for a name that passes the sanitiser, checked to stay
// inside `dir` lexically.
Result<std::filesystem::path> localChildPath(const std::filesystem::path& dir, std::string_view name);
// "name (n).ext" ("name (n)" without an extension; a leading dot is not
// an extension).
std::string numberedName(std::string_view name, int n);

// A folder task's derivation inputs: its children's counts, whether it is
// being expanded, its control mark and the messages of a failed expansion.
struct ParentCounts {
  int64_t totalChildren = 0;
  int64_t completedCount = 0;
  int64_t failedCount = 0;
  bool expanding = false;
  std::optional<TaskStatus> mark;  // paused, canceled, failed or none
  std::string errorMsg;            // the last expansion failure's message
  std::string metaErrorMsg;        // the folder record's own message
  TaskKind kind = TaskKind::kDownload;
};
struct DerivedParent {
  TaskStatus status = TaskStatus::kQueued;
  std::string message;
};
// The folder's status and message, first matching rule wins: the mark,
// then expanding ("preparing"), then the children's counts.
DerivedParent deriveParentStatus(const ParentCounts& counts);
// "部分文件上传失败", "部分文件导入失败" or "部分文件下载失败" by kind.
std::string parentFailureMessage(TaskKind kind);
// The text a row's column holds for a kind or a status.
inline std::string columnText(TaskKind kind) { return std::string(kindText(kind)); }
inline std::string columnText(TaskStatus status) { return std::string(statusText(status)); }

// How a folder recognises a child it already has: "local:" and the cleaned
// local path for uploads, "remote:" and the cloud file path otherwise.
std::string parentChildKey(const TransferTask& child);

// How the guarded write waits and logs; tests shorten the step.
struct PersistPolicy {
  std::chrono::milliseconds step{50};
  int attempts = 3;
};

// Runs `write` and retries it while it fails with SQLite's busy (5) or
// locked (6) primary code, at most `attempts` tries, waiting step × n after
// the n-th failure (a cancelled context ends the wait with its error). The
// final failure is logged once ("transfer_state_persist_failed", fields
// taskId, status = label, error) and returned.
Result<void> persistTransferWrite(const Context& ctx, int64_t taskID, std::string_view label,
                                  const std::function<Result<void>(const Context&)>& write,
                                  const PersistPolicy& policy = {});

}  // namespace zentora::transfer
