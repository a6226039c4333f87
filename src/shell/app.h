// The application object of the Linux window shell: bound services, the
// runtime endpoint, events, the main window (GTK 3 + WebKitGTK 4.1) or
// browser mode, single instance, dialogs and the UI loop.
//
// Life: New (single-instance check; a second launch hands its command line
// to the first instance and ends the process) -> NewWindow -> StartServices
// (the services' start-up hooks, their shut-down hooks registered with the
// process's lifecycle) -> Run (the UI loop) -> Stop -> destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "binding/bind.h"
#include "binding/host.h"
#include "internal/lifecycle/lifecycle.h"
#include "shell/assets.h"
#include "shell/browser_server.h"
#include "shell/events.h"
#include "shell/panic.h"
#include "shell/registry.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"
#include "shell/window_host.h"
#include "shell/worker_pool.h"

namespace zentora::shell {

enum class Mode { kWindow, kBrowser };

struct SingleInstanceOptions {
  std::string unique_id;
  int exit_code = 0;
  // Runs on the thread that received the hand-over.
  std::function<void(const SecondLaunch&)> on_second_launch;
  std::filesystem::path dir;  // empty: SingleInstance::DefaultDir(configuration folder)
  bool exit_process = true;   // false: New returns null instead (tests)
};

struct AppOptions {
  std::string name;
  std::string description;
  std::vector<std::string> args;  // the command line, program path first
  std::vector<ServiceBinding> services;
  const AssetTree* assets = nullptr;
  PanicHandler panic_handler;
  std::optional<SingleInstanceOptions> single_instance;
  Mode mode = Mode::kWindow;
  BrowserServer::Options browser;
  // Browser mode: told the start URL once the server listens.
  std::function<void(const std::string& start_url)> on_browser_ready;
  // The web view's storage (local storage, caches); empty: nothing kept.
  std::filesystem::path web_data_dir;
  bool developer_tools = false;
  size_t max_call_threads = 256;
  // Runs once, when the page makes its first call (the start-up benchmark's mark).
  std::function<void()> on_first_call;
};

class WebWindow;

// Makes SIGTERM, SIGINT and SIGHUP end the application behind `host` the way
// its Quit does, so the orderly shut-down runs (a desktop logout sends
// SIGTERM). The signals are taken on the UI thread's main loop, never in a
// handler: one that comes before the loop runs waits for it. Once the loop
// has ended the signals are taken and ignored, so the shut-down under way
// runs to its end. Installs for the life of the process: call once, before
// the loop starts.
void QuitOnTerminationSignals(std::shared_ptr<Host> host);

// The URL the application was launched with: the command line's only
// argument after the program path, when it contains "://".
std::optional<std::string> LaunchedWithURL(const std::vector<std::string>& args);

class App final : public Host, public WindowHost, public std::enable_shared_from_this<App> {
 public:
  // Builds the application and binds its services. With single-instance
  // options, a second launch hands its command line to the running instance
  // and ends the process with the configured status (or, without
  // exit_process, returns null).
  static Result<std::shared_ptr<App>> New(AppOptions options);
  ~App() override;

  // The launched-with-URL listener: called once after the UI loop starts when
  // the command line holds exactly one argument after the program path and
  // that argument contains "://".
  void OnLaunchedWithURL(std::function<void(const std::string& url)> listener);

  // Declares the main window; it opens when Run starts the UI loop.
  void NewWindow(WindowOptions options);

  // Runs each bound service's start-up hook, in the services' order, under
  // the application's context, and registers its shut-down hook with `life`
  // (so they run in reverse). A start-up hook's failure is returned.
  Result<void> StartServices(lifecycle::Lifecycle& life);

  // Opens the window (or browser mode's server) and runs the UI loop on this
  // thread until the application quits. A UI that cannot start is returned.
  Result<void> Run();

  // After the loop, on the UI thread: cancels the application's context,
  // stops the single-instance listener and waits for its handlers, stops
  // browser mode's server, waits for the calls still running and closes the
  // window. Later calls do nothing.
  void Stop();

  // Host.
  void EmitJSON(std::string_view name, std::string payload_json) override;
  Result<std::vector<std::string>> OpenFileDialog(const FileDialogOptions& options) override;
  Result<void> RevealPath(const std::string& path, bool select) override;
  Result<void> OpenURL(const std::string& url) override;
  Result<void> OpenPath(const std::string& path) override;
  void Show() override;
  void Quit() override;
  void InvokeSync(std::function<void()> fn) override;

  // WindowHost.
  // Queues fn for the UI thread and returns at once.
  void InvokeAsync(std::function<void()> fn) override;
  // Answers one request to the page's origin (both transports).
  void HandleRequest(const RuntimeRequest& request, std::function<void(HttpReply)> done) override;
  bool RunOffUIThread(std::function<void()> fn) override { return pool_.Submit(std::move(fn)); }
  void HoldEvents() override { events_.SetReady(false); }
  const std::filesystem::path& WebDataDir() const override { return options_.web_data_dir; }
  bool DeveloperTools() const override { return options_.developer_tools; }

  const Registry& registry() const { return registry_; }
  EventHub& events() { return events_; }
  WorkerPool& pool() { return pool_; }
  Mode mode() const { return options_.mode; }
  const AppOptions& options() const { return options_; }
  // The main window once the UI loop runs (window mode), else null.
  WebWindow* main_window() { return window_.get(); }
  // Browser mode's server once Run has started it, else null.
  BrowserServer* browser_server() { return browser_.get(); }
  // Reports a failure caught in the shell to the panic handler.
  void ReportPanic(const PanicDetails& details) override;

 private:
  explicit App(AppOptions options);
  bool OnUIThread() const;
  Result<void> StartWindow();
  Result<void> StartBrowser();
  void RunLoop();
  void DrainUIQueue();
  Result<std::vector<std::string>> ScriptedDialog(const FileDialogOptions& options);
  HttpReply SetDialogAnswers(const std::string& body);

  AppOptions options_;
  Registry registry_;
  EventHub events_;
  WorkerPool pool_;
  ScopedContext app_ctx_ = Context::Background().Child();
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<SingleInstance> instance_;
  std::function<void(const std::string&)> launched_with_url_;
  std::optional<WindowOptions> window_options_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<BrowserServer> browser_;
  std::unique_ptr<EventSink> window_sink_;
  void* loop_ = nullptr;  // GMainLoop* of browser mode

  std::atomic<std::thread::id> ui_thread_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> loop_done_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> stopped_{false};

  std::mutex dialog_mu_;
  struct DialogAnswer {
    bool cancel = false;
    std::vector<std::string> paths;
  };
  std::deque<DialogAnswer> dialog_answers_;
};

}  // namespace zentora::shell
