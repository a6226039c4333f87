// The custom front-end events of the application and the payloads the shell
// side sends.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace zentora::app {

// Events() in main.cpp pairs each name with its payload's type name, so a new event needs an entry
// there to be listed.
inline constexpr char kEventTransferUpdate[] = "transfer:update";
inline constexpr char kEventUpdateProgress[] = "update:progress";
inline constexpr char kEventFilesDropped[] = "files:dropped";
inline constexpr char kEventAuthExpired[] = "auth:expired";
inline constexpr char kEventQuitConfirmRequired[] = "app:quit-confirm-required";
// Carries the link as a bare string, not a record.
inline constexpr char kEventDeepLink[] = "app:deep-link";

// Events() spells this type's name as a string, so the compiler won't catch a rename.
struct AuthExpiredEventPayload {
  int64_t code = 0;
  std::string message;
  ZJSON_FIELDS(AuthExpiredEventPayload, code, message)
};

struct QuitConfirmEventPayload {
  std::string reason;
  ZJSON_FIELDS(QuitConfirmEventPayload, reason)
};

// A drop may have no target, which leaves only the files to report.
struct FilesDroppedEventPayload {
  std::vector<std::string> files;
  std::string targetId;
  std::vector<std::string> targetClassList;
  std::map<std::string, std::string> targetAttributes;
  // Keys are spelled out beside their members, so renaming a member leaves its key unchanged.
  ZJSON_NAMED(json::F("files", &FilesDroppedEventPayload::files),
              json::F("targetId", &FilesDroppedEventPayload::targetId, true),
              json::F("targetClassList", &FilesDroppedEventPayload::targetClassList, true),
              json::F("targetAttributes", &FilesDroppedEventPayload::targetAttributes, true))
};

}  // namespace zentora::app
