// What the services may ask of the window shell: events to the page, native
// dialogs, the file manager, the system browser, showing and quitting.
//
// The shell's application object implements Host and makes itself current
// when it is created; before that (and in tools that run without a shell)
// CurrentHost() is null and the services answer "application not ready" or
// skip the event. Header-only, so the core can use it without linking the
// shell's libraries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/logger/logger.h"

namespace zentora::shell {

// The failure text of a dialog the user dismissed without choosing.
inline constexpr std::string_view kDialogCancelled = "dialog cancelled by user";

struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // {"*.png", "*.jpg"}
};

struct FileDialogOptions {
  std::string title;
  bool choose_directories = false;  // pick folders instead of files
  bool multiple = false;
  bool create_directories = true;  // offer a "new folder" button
  bool resolve_links = false;      // hand back symlink targets instead of the links
  std::string start_dir;
  std::vector<FileFilter> filters;
};

class Host {
 public:
  virtual ~Host() = default;

  // Sends a named event with its JSON payload to the page. Events wait until
  // the page has said it is ready, so none is lost during loading.
  // Thread-safe; never blocks on the page.
  virtual void EmitJSON(std::string_view name, std::string payload_json) = 0;

  // Opens the native open-file or open-folder dialog on the UI thread and
  // waits for the answer: the chosen paths, or the failure kDialogCancelled
  // when the user dismissed it. Call from any thread but the UI thread.
  virtual Result<std::vector<std::string>> OpenFileDialog(const FileDialogOptions& options) = 0;

  // Shows `path` in the system file manager, selected in its folder when
  // `select` is true, else opens the folder itself.
  virtual Result<void> RevealPath(const std::string& path, bool select) = 0;

  // Opens an http or https link in the system browser; other schemes fail.
  virtual Result<void> OpenURL(const std::string& url) = 0;

  // Opens a local file or folder with its default program.
  virtual Result<void> OpenPath(const std::string& path) = 0;

  // Shows the application and every window, and gives them the focus; runs
  // on the UI thread and waits for it (directly when called there).
  virtual void Show() = 0;

  // Ends the UI loop, whatever the window's closing hook would answer.
  virtual void Quit() = 0;

  // Runs fn on the UI thread and waits for it (directly when called there).
  virtual void InvokeSync(std::function<void()> fn) = 0;
};

namespace host_detail {
inline std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}
inline std::shared_ptr<Host>& Slot() {
  static std::shared_ptr<Host> host;
  return host;
}
}  // namespace host_detail

// The application object of this process, or null before it exists.
inline std::shared_ptr<Host> CurrentHost() {
  std::lock_guard lock(host_detail::Mutex());
  return host_detail::Slot();
}

inline void SetCurrentHost(std::shared_ptr<Host> host) {
  std::lock_guard lock(host_detail::Mutex());
  host_detail::Slot() = std::move(host);
}

// Encodes `payload` and sends it as event `name` through the current host;
// without one, nothing is sent. Returns whether a host took it.
template <typename T>
bool Emit(std::string_view name, const T& payload) {
  auto host = CurrentHost();
  if (!host) return false;
  auto text = json::Encode(payload);
  if (!text) {
    logger::Error("event_encode_failed", {{"event", std::string(name)}, {"error", text.error().Text()}});
    return false;
  }
  host->EmitJSON(name, std::move(*text));
  return true;
}

}  // namespace zentora::shell
