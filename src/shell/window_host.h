// What the main window needs of the application that owns it, so the window
// knows the application only through this interface: the page's requests,
// the UI thread's queue, work off the UI thread, the event hold while a page
// loads, panics caught in the window's callbacks, quitting, and where the web
// view keeps its storage. Also the window's options and what a file drop
// hands over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/browser_server.h"
#include "shell/panic.h"
#include "shell/runtime.h"

namespace zentora::shell {

// Where files were dropped: the page element marked with the attribute
// "data-file-drop-target" that was under the pointer.
struct DropTarget {
  int x = 0;
  int y = 0;
  std::string id;
  std::vector<std::string> class_list;
  std::map<std::string, std::string> attributes;
};

struct DropEvent {
  std::vector<std::string> files;  // local paths
  std::optional<DropTarget> target;
};

struct Color {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string title;
  std::string url = "/";  // a path on the page's own origin
  int min_width = 0;
  int min_height = 0;
  int width = 1024;
  int height = 768;
  Color background;
  bool file_drop = false;
  // Runs off the UI thread each time the window is about to close; true
  // cancels the close. Closing the window otherwise quits the application.
  std::function<bool()> closing_hook;
  // Runs off the UI thread when files are dropped on the window.
  std::function<void(const DropEvent&)> on_files_dropped;
};

class WindowHost {
 public:
  // Answers one request the page sends to its own origin; `done` may run on
  // any thread.
  virtual void HandleRequest(const RuntimeRequest& request, std::function<void(HttpReply)> done) = 0;
  // Queues fn for the UI thread and returns at once.
  virtual void InvokeAsync(std::function<void()> fn) = 0;
  // Runs fn on a worker off the UI thread; false when no worker takes it
  // (the application is shutting down).
  virtual bool RunOffUIThread(std::function<void()> fn) = 0;
  // A page has started loading: events wait until it says it is ready.
  virtual void HoldEvents() = 0;
  // Reports a failure caught in one of the window's callbacks.
  virtual void ReportPanic(const PanicDetails& details) = 0;
  // Ends the UI loop (the last window has gone).
  virtual void Quit() = 0;
  // Where the web view keeps local storage and caches; empty: nothing kept.
  virtual const std::filesystem::path& WebDataDir() const = 0;
  // Whether the page's developer tools and console output are on.
  virtual bool DeveloperTools() const = 0;

 protected:
  ~WindowHost() = default;
};

}  // namespace zentora::shell
