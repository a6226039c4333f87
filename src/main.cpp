// The Quorrel desktop client's entry point: the mode choice, the start-up in
// its fixed order, the UI loop on the main thread and the shut-down steps.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/paths.h"
#include "base/strings.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/logger/logger.h"
#include "internal/power/guard.h"
#include "internal/power/logind_sdbus.h"
#include "services/app/deep_link.h"
#include "services/app/events.h"
#include "services/app/lifecycle.h"
#include "services/app/main_window.h"
#include "services/app/service.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/events.h"

namespace {

using namespace zentora;

constexpr char kVersion[] = "3.1.2";
constexpr char kSingleInstanceID[] = "com.quorrel.desktop";
constexpr char kWindowSizeKey[] = "setting.window_size";
constexpr shell::Color kBackground{246, 248, 251, 255};

// Steps armed during start-up, run newest first when it ends.
class ArmedSteps {
 public:
  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// A fatal start-up failure: one standard log line, status 1, no armed step.
[[noreturn]] void Fatal(const Error& failure) {
  app::PrintStdLogLine(failure.Text());
  std::fflush(stdout);
  std::_Exit(1);
}

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  auto s = strings::ToLower(strings::TrimSpace(v));
  return !s.empty() && s != "0" && s != "false" && s != "no" && s != "off";
}

bool DevelopmentMode() {
  const char* v = std::getenv("ZENTORA_ENV");
  if (!v) return false;
  auto s = strings::ToLower(strings::TrimSpace(v));
  return s == "development" || s == "dev";
}

// The custom front-end events with their payload records, in their order.
void RegisterEvents() {
  shell::RegisterEvent(app::kEventTransferUpdate, "transfer.TransferEvent");
  shell::RegisterEvent(app::kEventUpdateProgress, "update.ProgressEvent");
  shell::RegisterEvent(app::kEventFilesDropped, "app.FilesDroppedEventPayload");
  shell::RegisterEvent(app::kEventAuthExpired, "app.AuthExpiredEventPayload");
  shell::RegisterEvent(app::kEventQuitConfirmRequired, "app.QuitConfirmEventPayload");
  shell::RegisterEvent(app::kEventDeepLink, "string");
}

// The long-lived objects of the process, built once at start-up.
struct Services {
  std::shared_ptr<app::Service> quit;
};

// The bound services in their fixed order. Services that are still being
// built elsewhere take their place here as they arrive: account, (quit
// confirmation), log, settings, regions, cloud files, storage plans, wallet,
// instances, transfers, update, feedback, tool server.
std::vector<shell::ServiceBinding> BoundServices(const Services& s) {
  std::vector<shell::ServiceBinding> out;
  out.push_back(shell::Bind(s.quit));
  return out;
}

// The remembered window size, read as the settings service reads it: valid
// JSON of at least 880 x 560, whatever the stored hasSize says.
app::WindowSize SavedWindowSize(const appconfig::Store& store) {
  app::WindowSize saved;
  auto found = store.GetJSON(kWindowSizeKey, saved);
  if (!found || !*found || saved.width < app::kMinWindowWidth || saved.height < app::kMinWindowHeight) return {};
  return {saved.width, saved.height, true};
}

// Browser mode prints its start URL, and writes it to a private file for
// scripts when asked.
void AnnounceBrowserURL(const std::string& url) {
  std::printf("zentora-browser-url: %s\n", url.c_str());
  std::fflush(stdout);
  if (const char* file = std::getenv("ZENTORA_BROWSER_URL_FILE"); file && *file) {
    if (auto ok = paths::WriteFileAtomic(file, url + "\n", 0600); !ok) {
      app::PrintStdLogLine("write browser URL file: " + ok.error().Text());
    }
  }
}

// The benchmark's mark: the wall-clock time of the page's first bound call.
void MarkFirstCall() {
  const char* file = std::getenv("ZENTORA_FIRST_CALL_MARK");
  if (!file || !*file) return;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  (void)paths::WriteFileAtomic(file, std::to_string(now) + "\n", 0600);
}

// The window shell's panic handler. Error reports are not wired yet, so
// reporting is always off and nothing is sent.
void ReportShellPanic(bool reporting, const shell::PanicDetails& details) {
  if (!reporting || details.error.empty()) return;
}

int RunApplication(const std::vector<std::string>& args) {
  // Error reporting: set up once the error-report client is wired; a set-up
  // failure would only be printed.
  const bool reporting = false;

  ArmedSteps armed;
  std::exception_ptr panic;
  armed.Arm([] { /* flush the error reporter, at most 3 seconds */ });
  armed.Arm([&] {
    // recoverMainPanic: a panic of the main thread is reported when
    // reporting is on; it is raised again once every step has run.
    if (!panic || !reporting) return;
  });

  try {
    auto database = db::Open(Context::Background());
    if (!database) Fatal(database.error());
    std::shared_ptr<db::Database> conn = std::move(*database);
    armed.Arm([conn] { conn->Close(); });

    // The application log becomes the default log here once it is wired;
    // until then entries go nowhere.

    db::Queries queries(*conn);
    auto store = appconfig::Store::New(Context::Background(), queries);
    if (!store) Fatal(store.error());
    std::shared_ptr<appconfig::Store> settings = std::move(*store);

    static app::QuitFlags quit_flags;  // lives as long as the process
    Services services;
    services.quit = app::NewService(quit_flags);

    const bool browser_mode = EnvOn("ZENTORA_BROWSER_MODE");
    shell::AppOptions options;
    options.name = app::kProductName;
    options.description = app::kProductDescription;
    options.args = args;
    options.services = BoundServices(services);
    options.assets = &shell::EmbeddedAssets();
    options.panic_handler = [reporting](const shell::PanicDetails& d) { ReportShellPanic(reporting, d); };
    options.single_instance = shell::SingleInstanceOptions{
        kSingleInstanceID, 0,
        [](const shell::SecondLaunch& l) { app::OnSecondLaunch(l.args, l.working_dir, l.data); }, {}, true};
    options.mode = browser_mode ? shell::Mode::kBrowser : shell::Mode::kWindow;
    if (const char* port = std::getenv("ZENTORA_BROWSER_PORT"); port && *port) {
      options.browser.port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
    }
    options.on_browser_ready = AnnounceBrowserURL;
    if (auto config = paths::AppConfigDir()) options.web_data_dir = *config / "webview";
    options.developer_tools = DevelopmentMode();
    options.on_first_call = MarkFirstCall;

    auto created = shell::App::New(std::move(options));
    if (!created) Fatal(created.error());
    std::shared_ptr<shell::App> application = *created;

    application->OnLaunchedWithURL([](const std::string& url) { app::OnLaunchedWithURL(url); });

    const app::Size size = app::MainWindowSize(SavedWindowSize(*settings));
    shell::WindowOptions window;
    window.title = app::kProductName;
    window.url = "/";
    window.min_width = app::kMinWindowWidth;
    window.min_height = app::kMinWindowHeight;
    window.width = size.width;
    window.height = size.height;
    window.background = kBackground;
    window.file_drop = true;
    // No transfer engine yet: the guard lets every close through.
    window.closing_hook = [] { return app::GuardWindowClose(quit_flags, nullptr); };
    window.on_files_dropped = [](const shell::DropEvent& e) {
      app::FilesDropped dropped{e.files, std::nullopt};
      if (e.target) {
        dropped.target = app::DropTargetDetails{e.target->x, e.target->y, e.target->id, e.target->class_list,
                                                e.target->attributes};
      }
      app::ForwardDroppedFiles(&dropped);
    };
    application->NewWindow(std::move(window));

    if (auto ran = application->Run(); !ran) Fatal(ran.error());
  } catch (...) {
    panic = std::current_exception();
  }

  armed.RunAll();
  if (panic) std::rethrow_exception(panic);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (args.size() > 1 && args[1] == "--version") {
    std::printf("Quorrel %s (SQLite %s)\n", kVersion, db::Database::LibraryVersion().c_str());
    return 0;
  }
  if (args.size() > 1 && args[1] == "--list-methods") {
    RegisterEvents();
    shell::Registry registry;
    for (const auto& service : BoundServices(Services{})) {
      if (auto ok = registry.Add(service); !ok) Fatal(ok.error());
    }
    std::printf("%s\n", registry.ListJSON().c_str());
    return 0;
  }

  RegisterEvents();
  if (app::IsStdioBridgeMode(args)) {
    std::fprintf(stderr, "[zentora-mcp] %s\n", "the stdio bridge is not available in this build");
    return 1;
  }

  power::SetHolderFactory(power::NewLogindHolder);
  return RunApplication(args);
}
