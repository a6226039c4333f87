// What the services may ask of the window shell: events to the page, native
// dialogs, the file manager, the system browser, showing and quitting.
//
// The shell's application object implements Host. Services are handed the
// host they use (a HostRelay in the running client, a recording host in
// tests); without one, or before the application exists, they answer
// "application not ready" or skip the event. Header-only, so the core can use
// it without linking the shell's libraries.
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

// The application object as the services see it, built by `main` before
// the application exists and handed to every service that talks to the
// desktop. `main` attaches the application once it is built and detaches it
// when it goes. Unattached, dialogs and the file manager fail with
// "application not ready", events are dropped, and Show, Quit and InvokeSync
// do nothing. Thread-safe.
class HostRelay final : public Host {
 public:
  void Attach(std::shared_ptr<Host> host) {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  void Detach() { Attach(nullptr); }
  bool Attached() const { return Get() != nullptr; }

  void EmitJSON(std::string_view name, std::string payload_json) override {
    if (auto host = Get()) host->EmitJSON(name, std::move(payload_json));
  }
  Result<std::vector<std::string>> OpenFileDialog(const FileDialogOptions& options) override {
    auto host = TRY(Required());
    return host->OpenFileDialog(options);
  }
  Result<void> RevealPath(const std::string& path, bool select) override {
    auto host = TRY(Required());
    return host->RevealPath(path, select);
  }
  Result<void> OpenURL(const std::string& url) override {
    auto host = TRY(Required());
    return host->OpenURL(url);
  }
  Result<void> OpenPath(const std::string& path) override {
    auto host = TRY(Required());
    return host->OpenPath(path);
  }
  void Show() override {
    if (auto host = Get()) host->Show();
  }
  void Quit() override {
    if (auto host = Get()) host->Quit();
  }
  void InvokeSync(std::function<void()> fn) override {
    if (auto host = Get()) host->InvokeSync(std::move(fn));
  }

 private:
  std::shared_ptr<Host> Get() const {
    std::lock_guard lock(mu_);
    return host_;
  }
  Result<std::shared_ptr<Host>> Required() const {
    auto host = Get();
    if (!host) return Fail(Error::Text("application not ready"));
    return host;
  }

  mutable std::mutex mu_;
  std::shared_ptr<Host> host_;
};

// Encodes `payload` and sends it as event `name` through `host`; without one
// (null: no application), nothing is sent. Returns whether a host took it.
template <typename T>
bool Emit(Host* host, std::string_view name, const T& payload) {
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
