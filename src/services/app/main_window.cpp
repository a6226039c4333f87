/*
 * Picks the main window's opening size and turns a file drop reported by the window shell into an
 * event for the front end.
 */
#include "services/app/main_window.h"

#include <algorithm>
#include <limits>

#include "binding/host.h"
#include "internal/dialogutil/dialogutil.h"
#include "services/app/events.h"

namespace zentora::app {

namespace {
// Clamping in 64 bits before the cast keeps huge values from wrapping: with a minimum of 880, 500
// becomes 880 and 5000000000 becomes 2147483647.
int Clamp(int64_t v, int min) { return static_cast<int>(std::clamp<int64_t>(v, min, std::numeric_limits<int>::max())); }
}  // namespace

Size MainWindowSize(const WindowSize& saved) {
  if (!saved.hasSize) return {kDefaultWindowWidth, kDefaultWindowHeight};
  return {Clamp(saved.width, kMinWindowWidth), Clamp(saved.height, kMinWindowHeight)};
}

bool ForwardDroppedFiles(shell::Host* host, dialogutil::UserChosenPaths* chosen, const FilesDropped* event) {
  if (!event || event->files.empty()) return false;
  // What the user dropped may be read by the services that take dropped files.
  if (chosen) chosen->Record(event->files);
  FilesDroppedEventPayload payload;
  payload.files = event->files;
  if (event->target) {
    payload.targetId = event->target->id;
    payload.targetClassList = event->target->classList;
    payload.targetAttributes = event->target->attributes;
  }
  // Emitted after the paths are recorded, so a front end that reacts at once finds them already
  // known.
  return shell::Emit(host, kEventFilesDropped, payload);
}

}  // namespace zentora::app
