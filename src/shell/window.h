// The main window: a GTK 3 window holding a WebKitGTK 4.1 web view that shows
// the embedded tree from the custom scheme "zentora://app/". All members run
// on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/window_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _cairo cairo_t;

namespace zentora::shell {

inline constexpr char kAppScheme[] = "zentora";
inline constexpr char kAppHost[] = "app";
inline constexpr char kAppOrigin[] = "zentora://app";

class WebWindow {
 public:
  // Builds the web context (storage under host.WebDataDir(), the custom
  // scheme), the view and the window, and starts loading its URL. The host
  // outlives the window.
  static Result<std::unique_ptr<WebWindow>> Create(WindowHost& host, WindowOptions options);
  ~WebWindow();

  void Present();
  // Hands one event to the page's window.__zentoraEmit.
  void EvaluateEmit(const std::string& name, const std::string& payload_json);
  GtkWindow* gtk_window() const;
  // The page has said it is ready: the start-up placeholder goes.
  void PageReady();
  // Whether the start-up placeholder still covers the page.
  bool placeholder_visible() const;

  // Developer and test aids: run a script in the page (done gets the JSON of
  // its value, or the failure), save the visible page as a PNG.
  void EvaluateScript(const std::string& script, std::function<void(Result<std::string>)> done);
  void SavePNG(const std::string& path, std::function<void(Result<void>)> done);
  // Takes `files` as if the desktop had just dragged them onto the view; the
  // drop itself then comes from the page.
  void SimulateNativeFiles(std::vector<std::string> files);

  struct Impl;

 private:
  explicit WebWindow(WindowHost& host, WindowOptions options);
  std::unique_ptr<Impl> impl_;
};

// What the window shows from its first frame until the page has loaded or
// says it is ready, so start-up never looks blank: the background colour
// with the brand mark in the middle.
void DrawStartupPlaceholder(cairo_t* cr, int width, int height, Color background);

// The script the window injects into its pages: it reports which element
// marked "data-file-drop-target" took a file drop, and marks the element a
// drag is over with the class "file-drop-target-active".
extern const char kDropScript[];

}  // namespace zentora::shell
