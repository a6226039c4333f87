// The Quorrel desktop client's entry point: the mode choice, the components
// started in their fixed order and stopped in the reverse one, and the UI
// loop on the main thread.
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

#include "base/clock.h"
#include "base/context.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/dialogutil/dialogutil.h"
#include "internal/httpclient/client.h"
#include "internal/lifecycle/lifecycle.h"
#include "internal/logger/file_logger.h"
#include "internal/logger/logger.h"
#include "internal/mcp/bridge.h"
#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "internal/power/guard.h"
#include "internal/power/logind_sdbus.h"
#include "internal/secret/secret.h"
#include "internal/sentryreport/report.h"
#include "internal/ssh/known_hosts.h"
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
#include "services/fs/stream.h"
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

// A fatal start-up failure: one standard log line, status 1, no stop step.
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
std::vector<shell::EventType> Events() {
  return {{app::kEventTransferUpdate, "transfer.TransferEvent"},
          {app::kEventUpdateProgress, "update.ProgressEvent"},
          {app::kEventFilesDropped, "app.FilesDroppedEventPayload"},
          {app::kEventAuthExpired, "app.AuthExpiredEventPayload"},
          {app::kEventQuitConfirmRequired, "app.QuitConfirmEventPayload"},
          {app::kEventDeepLink, "string"}};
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
Result<std::string> PickFolder(shell::Host& host, const setting::FolderDialogOptions& o) {
  shell::FileDialogOptions options;
  options.title = o.title;
  options.choose_directories = true;
  options.create_directories = o.canCreateFolders;
  options.resolve_links = o.resolveLinks;
  auto chosen = TRY(host.OpenFileDialog(options));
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
      for (const auto& t : tasks) out.emplace_back(transfer::statusText(t.status));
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

// What every client of the service's APIs shares: the connections, and
// where a reply saying the login expired is reported.
struct ApiLinks {
  std::shared_ptr<httpclient::Transport> transport;
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
};

// A service's options with the shared links and defaults otherwise.
template <typename Options>
Options WithApiLinks(const ApiLinks& links) {
  Options options;
  options.transport = links.transport;
  options.auth_expiry = links.auth_expiry;
  return options;
}

int RunApplication(const std::vector<std::string>& args) {
  // What the services ask of the desktop (dialogs, the file manager, events
  // to the page), attached to the application once it exists.
  const auto desktop = std::make_shared<shell::HostRelay>();
  // SIGTERM (a desktop logout), SIGINT and SIGHUP quit as the window does,
  // so the stop steps below run; taken from here on, before anything that a
  // stop step undoes exists.
  shell::QuitOnTerminationSignals(desktop);
  const auto account = std::make_shared<AccountHooks>();
  // Read by the window's closing hook and the quit service; outlives both.
  app::QuitFlags quit_flags;

  // Error reporting; a failure to set it up is only printed. The client is
  // handed to everything that reports and is flushed by the last stop step.
  sentryreport::Reporting reporting;
  if (auto made = sentryreport::NewReportingFromEnv(std::string(AppVersion())); made) {
    reporting = std::move(*made);
  } else {
    app::PrintStdLogLine("init error reporting: " + made.error().Text());
  }

  // Every component registers its stop as it starts; the stops run newest
  // first when the process ends (or a panic ends its start-up), so the tool
  // server, started last, is the first to stop and no tool call reaches a
  // service that has stopped.
  lifecycle::Lifecycle life;
  std::exception_ptr panic;
  life.OnStop("error reports", [client = reporting.client] {
    if (client) client->Flush(std::chrono::seconds(3));
  });
  life.OnStop("panic report", [&] {
    // A panic of the main thread is reported here and raised again once
    // every step has run.
    if (panic) app::ReportMainPanic(reporting, shell::PanicText(panic), CurrentUserID(*account));
  });

  try {
    auto database = db::Open(Context::Background());
    if (!database) Fatal(database.error());
    std::shared_ptr<db::Database> conn = std::move(*database);
    life.OnStop("database", [conn] { conn->Close(); });

    auto log = logger::Init("zentora");
    if (!log) Fatal(log.error());
    std::shared_ptr<logger::FileLogger> app_log = *log;
    life.OnStop("log", [app_log] { (void)app_log->Close(); });
    if (reporting.enabled) {
      auto forwarder = std::make_shared<sentryreport::LogForwarder>([client = reporting.client] { return client; });
      app_log->SetErrorReporter(
          [forwarder](logger::Source source, logger::Level level, const std::string& message,
                      const logger::Fields& fields) { forwarder->Report(source, level, message, fields); });
    }

    // The paths the user handed over, in a dialog or by a drop on the window:
    // the only files the page may name for the feedback service to read.
    auto chosen_paths = std::make_shared<dialogutil::UserChosenPaths>();

    // Everything built from here on owns or shares what it uses, so the stop
    // steps and the panic report never reach an object that a scope of this
    // function has already ended.
    auto store = appconfig::Store::Open(Context::Background(), conn);
    if (!store) Fatal(store.error());
    std::shared_ptr<appconfig::Store> settings_store = std::move(*store);

    // The connections of every call to the service's APIs, shared by the
    // services that make them.
    auto http = std::make_shared<httpclient::Transport>();
    life.OnStop("http connections", [http] { http->CloseIdle(); });
    // Where those calls report an expired login; its handler is set below,
    // once the application exists.
    auto auth_expiry = std::make_shared<httpclient::AuthExpiry>();
    const ApiLinks api{http, auth_expiry};

    // The one sealer of credentials at rest, over the key file beside the
    // database: the login token, import profiles and payloads, the tool
    // server's access token.
    auto secrets = std::make_shared<secret::Manager>();
    // The host keys every SSH connection checks and records (instance files,
    // SSH imports, terminals), one object and one lock over
    // terminal_known_hosts; without a configuration folder each service
    // refuses to dial.
    std::shared_ptr<ssh::KnownHosts> known_hosts;
    if (auto opened = ssh::KnownHosts::OpenDefault()) known_hosts = std::move(*opened);

    // The services, in their fixed order.
    Services services;
    std::shared_ptr<auth::TokenStore> tokens = auth::NewTokenStore(settings_store, secrets);
    auto account_options = WithApiLinks<auth::AuthServiceOptions>(api);
    account_options.report_user = auth::ErrorReportUser(reporting.client);
    services.account = std::make_shared<auth::AuthService>(tokens, std::move(account_options));
    // Run by the auth-expired handler inside the failing call, which hands
    // over no context of its own.
    account->logout = [a = services.account] { return a->Logout(Context::Background()); };
    account->current_user_id = [a = services.account] { return a->GetCurrentUserID(); };
    services.logs = logging::NewLogService(app_log, settings_store);
    auto settings = setting::SettingService::New("zentora", settings_store, Clock::System(), secrets);
    if (!settings) Fatal(settings.error());
    services.settings = std::move(*settings);
    services.regions = std::make_shared<domain::DomainService>(WithApiLinks<domain::DomainServiceOptions>(api));
    // The stall checks of every transfer stream; registered before the
    // transfers start, so it stops (and its thread is joined) after they do.
    auto stall_watcher = std::make_shared<fs::StallWatcher>();
    life.OnStop("stall watcher", [stall_watcher] { stall_watcher->Stop(); });
    fs::FsOptions fs_options;
    fs_options.settings = settings_store;
    fs_options.host = desktop;
    fs_options.transport = http;
    fs_options.auth_expiry = auth_expiry;
    fs_options.stall_watcher = stall_watcher;
    fs_options.known_hosts = known_hosts;
    services.files = fs::NewFsService(tokens, fs::ProfileLookupOf(services.account), fs_options);
    services.plans = std::make_shared<volume::PlanService>(
        tokens, std::vector<std::function<void()>>{[a = services.account] { a->InvalidateProfileCache(); }},
        WithApiLinks<volume::PlanServiceOptions>(api));
    services.wallet = std::make_shared<wallet::WalletService>(
        tokens, std::vector<std::shared_ptr<auth::ProfileReader>>{services.account},
        WithApiLinks<wallet::WalletServiceOptions>(api));
    auto instance_options = WithApiLinks<zentora::services::instance::InstanceServiceOptions>(api);
    instance_options.known_hosts = known_hosts;
    services.instances = std::make_shared<zentora::services::instance::InstanceService>(tokens, settings_store,
                                                                                        std::move(instance_options));
    transfer::TransferOptions transfer_options;
    transfer_options.host = desktop;
    transfer_options.secrets = secrets;
    transfer_options.make_guard = [](const std::string& reason) {
      return power::NewGuard(power::NewLogindHolder, reason);
    };
    // Its threads start with Start, once the application exists.
    services.transfers = std::make_shared<transfer::TransferService>(
        conn, settings_store, transfer::NewCloudFileOperations(services.files), std::move(transfer_options));
    services.update = update::NewUpdateService(settings_store);
    // The clean-up runs beside start-up on a thread of its own, joined at
    // shut-down before the log and the database close.
    auto legacy_cleanup = std::make_shared<std::jthread>([u = services.update] { u->CleanupLegacyInstall(); });
    life.OnStop("legacy install clean-up", [legacy_cleanup] { legacy_cleanup->join(); });
    services.feedback =
        feedback::NewService(app_log, std::string(AppVersion()), desktop, reporting.client, chosen_paths);
    mcp::Deps deps{.Auth = services.account,
                   .Domain = services.regions,
                   .Fs = services.files,
                   .Instance = services.instances,
                   .Transfer = services.transfers,
                   .Setting = services.settings,
                   .Update = services.update,
                   .Logging = services.logs,
                   .Volume = services.plans};
    mcp::EngineOptions tool_options;
    tool_options.secrets = secrets;
    services.tools = mcp::NewEngine(
        std::move(deps), [settings_store] { return mcp::AllowWrite(settings_store.get()); }, settings_store,
        std::move(tool_options));
    services.tool_server = std::make_shared<zentora::services::mcp::Service>(services.tools, settings_store);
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
    single.on_second_launch = [desktop](const shell::SecondLaunch& l) {
      app::OnSecondLaunch(desktop.get(), l.args, l.working_dir, l.data);
    };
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
    // The services reach the application through the desktop until it goes,
    // after the services that use it have stopped, before the log and the
    // database it may still use.
    desktop->Attach(application);
    life.OnStop("desktop", [desktop] { desktop->Detach(); });
    services.settings->SetFolderPicker(
        [desktop](const setting::FolderDialogOptions& o) { return PickFolder(*desktop, o); },
        [](const Error& e) { return dialogutil::IsCancelled(e); });
    services.logs->SetRevealer(
        [desktop](const std::string& path, bool select) { return desktop->RevealPath(path, select); });
    update::ShellHooks update_hooks;
    update_hooks.emit = [desktop](std::string_view name, std::string payload) {
      desktop->EmitJSON(name, std::move(payload));
    };
    update_hooks.quit = [desktop] { desktop->InvokeSync([desktop] { desktop->Quit(); }); };
    update_hooks.open_path = [desktop](const std::string& path) { return desktop->OpenPath(path); };
    services.update->SetShellHooks(std::move(update_hooks));

    application->OnLaunchedWithURL([desktop](const std::string& url) { app::OnLaunchedWithURL(desktop.get(), url); });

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
    window.closing_hook = [desktop, transfer_lists, &quit_flags] {
      return app::GuardWindowClose(desktop.get(), quit_flags, transfer_lists.get());
    };
    window.on_files_dropped = [desktop, chosen_paths](const shell::DropEvent& e) {
      app::FilesDropped dropped{e.files, std::nullopt};
      if (e.target) {
        dropped.target =
            app::DropTargetDetails{e.target->x, e.target->y, e.target->id, e.target->class_list, e.target->attributes};
      }
      app::ForwardDroppedFiles(desktop.get(), chosen_paths.get(), &dropped);
    };
    application->NewWindow(std::move(window));

    // The auth-expired reaction shares what it reaches (the desktop relay,
    // which drops events once detached, the account and the instance
    // service), so no order of the stops can leave it holding a freed
    // object. It is set before the transfers start, so a call of theirs at
    // start-up is not missed, and taken away again before the services'
    // shut-down hooks run (the step between theirs and the window shell's,
    // below), so it never reaches a service that has stopped.
    const auto remove_auth_expired = [auth_expiry] { auth_expiry->Set(nullptr); };
    (void)life.Start(
        "auth-expired handler",
        [&]() -> Result<void> {
          auth_expiry->Set([desktop, logout = account->logout, instances = services.instances](
                               int64_t code, const std::string& message) {
            app::HandleAuthExpired(desktop.get(),
                                   app::AuthExpiredHooks{[instances] { instances->CloseAllTerminals(); }, logout}, code,
                                   message);
          });
          return Ok();
        },
        remove_auth_expired);
    (void)life.Start(
        "transfers",
        [t = services.transfers]() -> Result<void> {
          t->Start();
          return Ok();
        },
        [t = services.transfers] { t->Shutdown(); });
    // The services' own start-up hooks; their shut-down hooks run once the
    // window shell has stopped taking the page's calls and drained them.
    if (auto started = application->StartServices(life); !started) Fatal(started.error());
    life.OnStop("auth-expired handler, before the services stop", remove_auth_expired);
    life.OnStop("window shell", [application] { application->Stop(); });
    // Last to start, first to stop: once it has stopped, no tool call runs.
    (void)life.Start(
        "tool server",
        [tools = services.tools, settings_store]() -> Result<void> {
          if (auto started = tools->StartIfEnabled(settings_store.get()); !started) {
            app::LogCloseCheckWarning("start local MCP endpoint failed", &started.error());
          }
          return Ok();
        },
        [tools = services.tools] {
          auto stopped = tools->Stop(Context::Background().ChildWithTimeout(std::chrono::seconds(3)));
          if (!stopped) app::LogCloseCheckWarning("stop local MCP endpoint failed", &stopped.error());
        });

#ifdef ZENTORA_TEST_HOOKS
    // Test builds only: a panic of the main thread once everything is built,
    // to exercise the stop steps and the crash report.
    if (const char* at = std::getenv("ZENTORA_TEST_PANIC"); at && std::string_view(at) == "before-loop") {
      throw std::runtime_error("test panic before the UI loop");
    }
#endif

    if (auto ran = application->Run(); !ran) Fatal(ran.error());
  } catch (...) {
    panic = std::current_exception();
  }

  life.StopAll();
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

  auto bridge = Context::Background().Child();
  struct Outcome {
    std::atomic<bool> done{false};
    std::optional<Error> failure;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([ctx = bridge.ctx(), outcome] {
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
    bridge.Cancel();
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
    shell::Registry registry;
    for (const auto& service : BoundServices(Services{})) {
      if (auto ok = registry.Add(service); !ok) Fatal(ok.error());
    }
    std::printf("%s\n", registry.ListJSON(Events()).c_str());
    return 0;
  }

  if (app::IsStdioBridgeMode(args)) {
    // Nothing else starts: no window, database, log or error reporting.
    return RunBridge();
  }

  return RunApplication(args);
}
