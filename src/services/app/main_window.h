// The main window's options and the files dropped on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zentora::shell {
class Host;
}

namespace zentora::dialogutil {
class UserChosenPaths;
}

namespace zentora::app {

inline constexpr char kProductName[] = "Quorrel";
inline constexpr char kProductDescription[] = "Quorrel客户端";
inline constexpr int kMinWindowWidth = 880;
inline constexpr int kMinWindowHeight = 560;
inline constexpr int kDefaultWindowWidth = 1120;
inline constexpr int kDefaultWindowHeight = 720;

// The remembered window size as the settings service reports it.
struct WindowSize {
  int64_t width = 0;
  int64_t height = 0;
  bool hasSize = false;
  ZJSON_FIELDS(WindowSize, width, height, hasSize)
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The saved size with each side raised to the minimum, else 1120 x 720.
Size MainWindowSize(const WindowSize& saved);

// What the window shell reports of a drop.
struct DropTargetDetails {
  int x = 0;
  int y = 0;
  std::string id;
  std::vector<std::string> classList;
  std::map<std::string, std::string> attributes;
};

struct FilesDropped {
  std::vector<std::string> files;
  std::optional<DropTargetDetails> target;
};

// The main window's files-dropped listener: nothing without an event or
// files; else emits "files:dropped" {files, targetId, targetClassList,
// targetAttributes} (the last three left out when empty; the position is not
// sent) through `host` when there is one. The files are recorded in `chosen`
// (when not null) as handed over by the user. Returns whether it emitted.
bool ForwardDroppedFiles(shell::Host* host, dialogutil::UserChosenPaths* chosen, const FilesDropped* event);

}  // namespace zentora::app
