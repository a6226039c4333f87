// The Quorrel desktop client's entry point: the mode choice, the start-up in
// its fixed order, the UI loop on the main thread and the shut-down steps.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/dialogutil/dialogutil.h"
#include "internal/httpclient/client.h"
#include "internal/logger/file_logger.h"
#include "internal/logger/logger.h"
#include "internal/mcp/bridge.h"
#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "internal/power/guard.h"
#include "internal/power/logind_sdbus.h"
#include "internal/sentryreport/report.h"
#include "services/app/deep_link.h"
#include "services/app/events.h"
#include "services/app/lifecycle.h"
#include "services/app/main_window.h"
#include "services/app/service.h"
#include "services/auth/service.h"
#include "services/auth/token_store.h"
#include "services/domain/service.h"
#include "services/feedback/service.h"
#include "services/fs/fs_service.h"
#include "services/instance/service.h"
#include "services/logging/log_service.h"
#include "services/mcp/service.h"
#include "services/setting/setting_service.h"
#include "services/transfer/file_operations.h"
#include "services/transfer/service.h"
#include "services/update/service.h"
#include "services/volume/service.h"
#include "services/wallet/service.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/events.h"
#include "tools/tools.h"

namespace {

using namespace zentora;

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
  std::shared_ptr<auth::AuthService> account;
  std::shared_ptr<app::Service> quit;
  std::shared_ptr<logging::LogService> logs;
  std::shared_ptr<setting::SettingService> settings;
  std::shared_ptr<domain::DomainService> regions;
  std::shared_ptr<fs::FsService> files;
  std::shared_ptr<volume::PlanService> plans;
  std::shared_ptr<wallet::WalletService> wallet;
  std::shared_ptr<zentora::services::instance::InstanceService> instances;
  std::shared_ptr<transfer::TransferService> transfers;
  std::shared_ptr<update::Service> update;
  std::shared_ptr<feedback::Service> feedback;
  std::shared_ptr<mcp::Engine> tools;
  std::shared_ptr<zentora::services::mcp::Service> tool_server;
};

// The bound services in their fixed order: account, quit confirmation, log,
// settings, regions, cloud files, storage plans, wallet, instances,
// transfers, update, feedback, tool server.
std::vector<shell::ServiceBinding> BoundServices(const Services& s) {
  std::vector<shell::ServiceBinding> out;
  out.push_back(shell::Bind(s.account));
  out.push_back(shell::Bind(s.quit));
  out.push_back(shell::Bind(s.logs));
  out.push_back(shell::Bind(s.settings));
  out.push_back(shell::Bind(s.regions));
  out.push_back(shell::Bind(s.files));
  out.push_back(shell::Bind(s.plans));
  out.push_back(shell::Bind(s.wallet));
  out.push_back(shell::Bind(s.instances));
  out.push_back(shell::Bind(s.transfers));
  out.push_back(shell::Bind(s.update));
  out.push_back(shell::Bind(s.feedback));
  out.push_back(shell::Bind(s.tool_server));
  return out;
}

// What the panic reports and the auth-expired handler read of the account
// service at the moment they run: none before it is built. Shared by the
// handlers that read it, so it lives as long as the last of them.
struct AccountHooks {
  std::function<Result<void>()> logout;
  std::function<std::string()> current_user_id;
};

std::string CurrentUserID(const AccountHooks& account) {
  return account.current_user_id ? account.current_user_id() : std::string();
}

// The settings service's folder dialog, through the window shell.
Result<std::string> PickFolder(const setting::FolderDialogOptions& o) {
  auto host = shell::CurrentHost();
  if (!host) return Fail(Error::Text("application not ready"));
  shell::FileDialogOptions options;
  options.title = o.title;
  options.choose_directories = true;
  options.create_directories = o.canCreateFolders;
  options.resolve_links = o.resolveLinks;
  auto chosen = TRY(host->OpenFileDialog(options));
  return chosen.empty() ? std::string() : chosen.front();
}

// The quit guard's view of the transfer engine: the statuses of the signed-in
// user's top-level tasks of each kind.
app::TransferLists TransferListsOf(std::shared_ptr<transfer::TransferService> engine) {
  using List = Result<std::vector<transfer::TransferTask>> (transfer::TransferService::*)(const Context&);
  auto statuses = [engine](List list) -> app::TaskStatusLister {
    return [engine, list]() -> Result<std::vector<std::string>> {
      auto tasks = TRY(((*engine).*list)(Context::Background()));
      std::vector<std::string> out;
      for (const auto& t : tasks) out.push_back(t.status);
      return out;
    };
  };
  return app::TransferLists{statuses(&transfer::TransferService::ListDownloadTasks),
                            statuses(&transfer::TransferService::ListUploadTasks),
                            statuses(&transfer::TransferService::ListImportTasks)};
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
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)paths::WriteFileAtomic(file, std::to_string(now) + "\n", 0600);
}

int RunApplication(const std::vector<std::string>& args) {
  // SIGTERM (a desktop logout), SIGINT and SIGHUP quit as the window does,
  // so the shut-down steps below run; taken from here on, before anything
  // that a shut-down step undoes exists.
  shell::QuitOnTerminationSignals();
  const auto account = std::make_shared<AccountHooks>();

  // Error reporting; a failure to set it up is only printed.
  bool reporting = false;
  if (auto init = sentryreport::Init(std::string(AppVersion())); init) {
    reporting = *init;
  } else {
    app::PrintStdLogLine("init error reporting: " + init.error().Text());
  }

  ArmedSteps armed;
  std::exception_ptr panic;
  armed.Arm([] { sentryreport::Flush(std::chrono::seconds(3)); });
  armed.Arm([&] {
    // A panic of the main thread is reported here and raised again once
    // every step has run.
    if (panic) app::ReportMainPanic(reporting, shell::PanicText(panic), CurrentUserID(*account));
  });

  try {
    auto database = db::Open(Context::Background());
    if (!database) Fatal(database.error());
    std::shared_ptr<db::Database> conn = std::move(*database);
    armed.Arm([conn] { conn->Close(); });

    auto log = logger::Init("zentora");
    if (!log) Fatal(log.error());
    std::shared_ptr<logger::FileLogger> app_log = *log;
    armed.Arm([app_log] { (void)app_log->Close(); });
    if (reporting) app_log->SetErrorReporter(sentryreport::ReportLog);

    // Everything built from here on owns or shares what it uses, so the
    // armed steps and the panic report never reach an object that a scope of
    // this function has already ended.
    auto store = appconfig::Store::Open(Context::Background(), conn);
    if (!store) Fatal(store.error());
    std::shared_ptr<appconfig::Store> settings_store = std::move(*store);

    // The services, in their fixed order.
    Services services;
    std::shared_ptr<auth::TokenStore> tokens = auth::NewTokenStore(settings_store);
    services.account = std::make_shared<auth::AuthService>(tokens);
    // Run by the auth-expired handler inside the failing call, which hands
    // over no context of its own.
    account->logout = [a = services.account] { return a->Logout(Context::Background()); };
    account->current_user_id = [a = services.account] { return a->GetCurrentUserID(); };
    services.logs = logging::NewLogService(app_log, settings_store);
    auto settings = setting::SettingService::New("zentora", settings_store);
    if (!settings) Fatal(settings.error());
    services.settings = std::move(*settings);
    services.regions = std::make_shared<domain::DomainService>();
    fs::FsOptions fs_options;
    fs_options.settings = settings_store;
    services.files = fs::NewFsService(tokens, fs::ProfileLookupOf(services.account), fs_options);
    services.plans = std::make_shared<volume::PlanService>(
        tokens, std::vector<std::function<void()>>{[a = services.account] { a->InvalidateProfileCache(); }});
    services.wallet = wallet::NewWalletService(tokens, services.account);
    services.instances = std::make_shared<zentora::services::instance::InstanceService>(tokens, settings_store);
    services.transfers = std::make_shared<transfer::TransferService>(conn, settings_store,
                                                                     transfer::NewCloudFileOperations(services.files));
    // The engine's threads end before the database closes.
    armed.Arm([t = services.transfers] { t->Shutdown(); });
    services.update = update::NewUpdateService(settings_store);
    // The clean-up runs beside start-up on a thread of its own, joined at
    // shut-down before the log and the database close.
    auto legacy_cleanup = std::make_shared<std::jthread>([u = services.update] { u->CleanupLegacyInstall(); });
    armed.Arm([legacy_cleanup] { legacy_cleanup->join(); });
    services.feedback = feedback::NewService(app_log, std::string(AppVersion()));
    mcp::Deps deps{.Auth = services.account,
                   .Domain = services.regions,
                   .Fs = services.files,
                   .Instance = services.instances,
                   .Transfer = services.transfers,
                   .Setting = services.settings,
                   .Update = services.update,
                   .Logging = services.logs,
                   .Volume = services.plans};
    services.tools = mcp::NewEngine(
        std::move(deps), [settings_store] { return mcp::AllowWrite(settings_store.get()); }, settings_store);
    services.tool_server = std::make_shared<zentora::services::mcp::Service>(services.tools, settings_store);

    static app::QuitFlags quit_flags;  // lives as long as the process
    services.quit = app::NewService(quit_flags);

    const bool browser_mode = EnvOn("ZENTORA_BROWSER_MODE");
    shell::AppOptions options;
    options.name = app::kProductName;
    options.description = app::kProductDescription;
    options.args = args;
    options.services = BoundServices(services);
    options.assets = &shell::EmbeddedAssets();
    options.panic_handler = [reporting, account](const shell::PanicDetails& d) {
      app::ReportShellPanic(reporting, app::ShellPanic{d.error, d.stack_trace, d.full_stack_trace, d.time},
                            CurrentUserID(*account));
    };
    shell::SingleInstanceOptions single;
    single.unique_id = kSingleInstanceID;
    single.exit_code = 0;
    single.on_second_launch = [](const shell::SecondLaunch& l) { app::OnSecondLaunch(l.args, l.working_dir, l.data); };
    options.single_instance = std::move(single);
    options.mode = browser_mode ? shell::Mode::kBrowser : shell::Mode::kWindow;
    if (const char* port = std::getenv("ZENTORA_BROWSER_PORT"); port && *port) {
      char* end = nullptr;
      unsigned long n = std::strtoul(port, &end, 10);
      if (*end != '\0' || n > 65535) Fatal(Error::Text(std::string("invalid ZENTORA_BROWSER_PORT: ") + port));
      options.browser.port = static_cast<uint16_t>(n);
    }
    options.on_browser_ready = AnnounceBrowserURL;
    if (auto config = paths::AppConfigDir()) options.web_data_dir = *config / "webview";
    options.developer_tools = DevelopmentMode();
    options.on_first_call = MarkFirstCall;

    auto created = shell::App::New(std::move(options));
    if (!created) Fatal(created.error());
    std::shared_ptr<shell::App> application = *created;
    // What the services ask of the shell, now that it exists.
    services.settings->SetFolderPicker(PickFolder, [](const Error& e) { return dialogutil::IsCancelled(e); });
    services.logs->SetRevealer([](const std::string& path, bool select) -> Result<void> {
      auto host = shell::CurrentHost();
      if (!host) return Fail(Error::Text("application not ready"));
      return host->RevealPath(path, select);
    });
    update::ShellHooks update_hooks;
    update_hooks.emit = [](std::string_view name, std::string payload) {
      if (auto host = shell::CurrentHost()) host->EmitJSON(name, std::move(payload));
    };
    update_hooks.quit = [] {
      if (auto host = shell::CurrentHost()) host->InvokeSync([host] { host->Quit(); });
    };
    update_hooks.open_path = [](const std::string& path) -> Result<void> {
      auto host = shell::CurrentHost();
      if (!host) return Fail(Error::Text("application not ready"));
      return host->OpenPath(path);
    };
    services.update->SetShellHooks(std::move(update_hooks));

    application->OnLaunchedWithURL([](const std::string& url) { app::OnLaunchedWithURL(url); });

    const auto saved = services.settings->GetWindowSize();
    const app::Size size = app::MainWindowSize(app::WindowSize{saved.width, saved.height, saved.hasSize});
    shell::WindowOptions window;
    window.title = app::kProductName;
    window.url = "/";
    window.min_width = app::kMinWindowWidth;
    window.min_height = app::kMinWindowHeight;
    window.width = size.width;
    window.height = size.height;
    window.background = kBackground;
    window.file_drop = true;
    auto transfer_lists = std::make_shared<app::TransferLists>(TransferListsOf(services.transfers));
    window.closing_hook = [transfer_lists] { return app::GuardWindowClose(quit_flags, transfer_lists.get()); };
    window.on_files_dropped = [](const shell::DropEvent& e) {
      app::FilesDropped dropped{e.files, std::nullopt};
      if (e.target) {
        dropped.target =
            app::DropTargetDetails{e.target->x, e.target->y, e.target->id, e.target->class_list, e.target->attributes};
      }
      app::ForwardDroppedFiles(&dropped);
    };
    application->NewWindow(std::move(window));

    httpclient::SetAuthExpiredHandler(
        [account, instances = services.instances](int64_t code, const std::string& message) {
          app::HandleAuthExpired(
              app::AuthExpiredHooks{[instances] { instances->CloseAllTerminals(); }, account->logout}, code, message);
        });
    armed.Arm([] { httpclient::SetAuthExpiredHandler(nullptr); });

    services.transfers->Start();
    if (auto started = services.tools->StartIfEnabled(settings_store.get()); !started) {
      app::LogCloseCheckWarning("start local MCP endpoint failed", &started.error());
    }
    armed.Arm([tools = services.tools] {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
      auto stopped = tools->Stop(ctx);
      cancel();
      if (!stopped) app::LogCloseCheckWarning("stop local MCP endpoint failed", &stopped.error());
    });

#ifdef ZENTORA_TEST_HOOKS
    // Test builds only: a panic of the main thread once everything is built,
    // to exercise the shut-down steps and the crash report.
    if (const char* at = std::getenv("ZENTORA_TEST_PANIC"); at && std::string_view(at) == "before-loop") {
      throw std::runtime_error("test panic before the UI loop");
    }
#endif

    if (auto ran = application->Run(); !ran) Fatal(ran.error());
    // The shell goes first, before the log and the database it may still use.
    shell::SetCurrentHost(nullptr);
    application.reset();
  } catch (...) {
    panic = std::current_exception();
  }

  armed.RunAll();
  if (panic) std::rethrow_exception(panic);
  return 0;
}

// The stdio bridge on a thread of its own, while this thread waits for its
// end or for SIGTERM, SIGINT or SIGHUP. A signal cancels the bridge's context,
// which ends a relay in flight and the bridge with it; the bridge gets
// kBridgeStopWait for that, and the process then ends with status 0 even when
// the bridge is still waiting for input (it holds nothing that must be undone).
constexpr auto kBridgeStopWait = std::chrono::seconds(2);

int RunBridge() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  sigset_t waited = stops;
  sigaddset(&waited, SIGUSR1);  // the bridge's end
  // Blocked before the bridge's thread exists, so only this thread takes them.
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  auto [ctx, cancel] = Context::Background().WithCancel();
  struct Outcome {
    std::atomic<bool> done{false};
    std::optional<Error> failure;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([ctx, outcome] {
    if (auto ran = mcp::RunStdioBridge(ctx, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); !ran) {
      outcome->failure = ran.error();
    }
    outcome->done = true;
    ::kill(::getpid(), SIGUSR1);
  }).detach();

  bool stopped = false;
  while (!outcome->done) {
    int signal = 0;
    if (sigwait(&waited, &signal) != 0 || signal == SIGUSR1) continue;
    stopped = true;
    cancel();
    const timespec limit{std::chrono::seconds(kBridgeStopWait).count(), 0};
    sigset_t end;
    sigemptyset(&end);
    sigaddset(&end, SIGUSR1);
    (void)sigtimedwait(&end, nullptr, &limit);
    break;
  }
  // A failure after a stop is the stop's doing, not one to report.
  if (!stopped && outcome->failure) {
    std::fprintf(stderr, "[zentora-mcp] %s\n", outcome->failure->Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (args.size() > 1 && args[1] == "--version") {
    std::printf("Quorrel %s (SQLite %s)\n", std::string(AppVersion()).c_str(), db::Database::LibraryVersion().c_str());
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
    // Nothing else starts: no window, database, log or error reporting.
    return RunBridge();
  }

  power::SetHolderFactory(power::NewLogindHolder);
  return RunApplication(args);
}
