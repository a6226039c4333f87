// The records of the transfer engine: the task as the front end and the
// tool server see it, the "transfer:update" event, and the items of the
// three queue operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "services/fs/import_options.h"

namespace zentora::transfer {

inline constexpr std::string_view kKindDownload = "download";
inline constexpr std::string_view kKindUpload = "upload";
inline constexpr std::string_view kKindImport = "import";

// The kind of a task; its text is what rows and JSON carry.
enum class TaskKind { kDownload, kUpload, kImport };
inline constexpr TaskKind kTaskKinds[] = {TaskKind::kDownload, TaskKind::kUpload, TaskKind::kImport};

constexpr std::string_view kindText(TaskKind kind) {
  switch (kind) {
    case TaskKind::kUpload:
      return kKindUpload;
    case TaskKind::kImport:
      return kKindImport;
    case TaskKind::kDownload:
      break;
  }
  return kKindDownload;
}

// The kind its exact text names; nothing for any other text.
constexpr std::optional<TaskKind> parseKind(std::string_view text) {
  for (TaskKind kind : kTaskKinds) {
    if (text == kindText(kind)) return kind;
  }
  return std::nullopt;
}

// What a control does to one task.
enum class TaskAction { kPause, kResume, kCancel, kClear, kRetry };

// The action its exact text ("pause", "resume", "cancel", "clear",
// "retry") names; nothing for any other text.
constexpr std::optional<TaskAction> parseAction(std::string_view text) {
  if (text == "pause") return TaskAction::kPause;
  if (text == "resume") return TaskAction::kResume;
  if (text == "cancel") return TaskAction::kCancel;
  if (text == "clear") return TaskAction::kClear;
  if (text == "retry") return TaskAction::kRetry;
  return std::nullopt;
}

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusPreparing = "preparing";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";

inline constexpr int64_t kMaxRetries = 3;

// One task. `userID` (the owner) is held but never serialised.
struct TransferTask {
  int64_t id = 0;
  int64_t parentId = 0;
  bool hasParent = false;
  std::string kind;
  std::string name;
  std::string remotePath;
  std::string localPath;
  int64_t domain = 0;
  std::string line;
  std::string scopeType;
  int64_t groupId = 0;
  std::string status;
  int64_t totalBytes = 0;
  int64_t transferredBytes = 0;
  int64_t speedBps = 0;
  int64_t retryCount = 0;
  int64_t maxRetries = 0;
  std::string errorMsg;
  bool isDir = false;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  std::string userID;
  ZJSON_FIELDS(TransferTask, id, parentId, hasParent, kind, name, remotePath, localPath, domain, line, scopeType,
               groupId, status, totalBytes, transferredBytes, speedBps, retryCount, maxRetries, errorMsg, isDir,
               createdAt, updatedAt)
};

// The payload of "transfer:update".
struct TransferEvent {
  std::string kind;
  TransferTask task;
  ZJSON_FIELDS(TransferEvent, kind, task)
};

struct DownloadRequest {
  std::string name;
  std::string path;
  bool isDir = false;
  int64_t size = 0;
  ZJSON_FIELDS(DownloadRequest, name, path, isDir, size)
};

struct UploadRequest {
  std::string path;
  ZJSON_FIELDS(UploadRequest, path)
};

struct ImportRequest {
  std::string name;
  std::string targetPath;
  int64_t totalBytes = 0;
  fs::ImportSourceOptions options;
  ZJSON_FIELDS(ImportRequest, name, targetPath, totalBytes, options)
};

// The import payload stored in a row's local path, secrets encrypted.
struct ImportTaskPayload {
  fs::ImportSourceOptions options;
  ZJSON_FIELDS(ImportTaskPayload, options)
};

}  // namespace zentora::transfer
