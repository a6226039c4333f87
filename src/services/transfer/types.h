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

// The state of a task; its text is what rows and JSON carry.
enum class TaskStatus { kQueued, kPreparing, kRunning, kPaused, kCompleted, kFailed, kCanceled };
inline constexpr TaskStatus kTaskStatuses[] = {TaskStatus::kQueued,  TaskStatus::kPreparing, TaskStatus::kRunning,
                                               TaskStatus::kPaused,  TaskStatus::kCompleted, TaskStatus::kFailed,
                                               TaskStatus::kCanceled};

constexpr std::string_view statusText(TaskStatus status) {
  switch (status) {
    case TaskStatus::kPreparing:
      return "preparing";
    case TaskStatus::kRunning:
      return "running";
    case TaskStatus::kPaused:
      return "paused";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kCanceled:
      return "canceled";
    case TaskStatus::kQueued:
      break;
  }
  return "queued";
}

// The status its exact text names; nothing for any other text.
constexpr std::optional<TaskStatus> parseStatus(std::string_view text) {
  for (TaskStatus status : kTaskStatuses) {
    if (text == statusText(status)) return status;
  }
  return std::nullopt;
}

// Whether a task in the status is still to be worked on or being worked on
// (what the window's close guard and the keep-awake hold count).
constexpr bool isActive(TaskStatus status) {
  return status == TaskStatus::kQueued || status == TaskStatus::kPreparing || status == TaskStatus::kRunning;
}

// The JSON codec's hooks: kind and status travel as their texts.
constexpr std::string_view JsonEnumText(TaskKind kind) { return kindText(kind); }
constexpr std::optional<TaskKind> JsonEnumParse(std::string_view text, TaskKind*) { return parseKind(text); }
constexpr std::string_view JsonEnumText(TaskStatus status) { return statusText(status); }
constexpr std::optional<TaskStatus> JsonEnumParse(std::string_view text, TaskStatus*) { return parseStatus(text); }

inline constexpr int64_t kMaxRetries = 3;

// One task. `userID` (the owner) is held but never serialised.
struct TransferTask {
  int64_t id = 0;
  int64_t parentId = 0;
  bool hasParent = false;
  TaskKind kind = TaskKind::kDownload;
  std::string name;
  std::string remotePath;
  std::string localPath;
  int64_t domain = 0;
  std::string line;
  std::string scopeType;
  int64_t groupId = 0;
  TaskStatus status = TaskStatus::kQueued;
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
  TaskKind kind = TaskKind::kDownload;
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
