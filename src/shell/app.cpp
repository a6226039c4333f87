/*
 * Ties the UI loop, the page's requests and the services' lives together. HandleRequest is the
 * entry for both transports: it answers runtime endpoints, passes calls to the Runtime and serves
 * everything else from the asset tree. Work for the UI thread goes through InvokeAsync, which
 * queues it on GLib's default main context, while calls run on the pool or on the browser server's
 * thread. loop_done_ is the shared signal that the queue is no longer served normally; threads
 * blocked on the UI thread poll it so they can give up. Stop takes the parts down in an order that
 * keeps each one alive while something may still use it.
 */
#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/json.h"
#include "base/paths.h"
#include "internal/logger/logger.h"
#include "shell/desktop.h"
#include "shell/window.h"

namespace zentora::shell {

namespace {

constexpr std::string_view kRuntimePrefix = "/__runtime/";
constexpr auto kIdleThreadTimeout = std::chrono::seconds(30);
// The longest a thread waiting on the UI thread takes to notice that the loop has ended.
constexpr auto kLoopPoll = std::chrono::milliseconds(100);

struct OpenURLRequest {
  std::string url;
  ZJSON_FIELDS(OpenURLRequest, url)
};

// The JSON form of one dialog answer. SetDialogAnswers moves each into the private DialogAnswer
// queue.
struct DialogAnswerJSON {
  bool cancel = false;
  std::vector<std::string> paths;
  ZJSON_FIELDS(DialogAnswerJSON, cancel, paths)
};

// Empty when the folder cannot be read, for example because it was deleted; the hand-over then
// goes ahead without one.
std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// Events for the window's page: handed to the UI thread in order.
class WindowSink final : public EventSink {
 public:
  explicit WindowSink(App& app) : app_(app) {}
  // Delivery just queues, so it can be accepted at any time; whether a window exists is checked
  // when the event reaches the UI thread.
  bool CanDeliver() override { return true; }
  void Deliver(const std::string& name, const std::string& payload_json) override {
    // A plain pointer is enough: InvokeAsync holds a strong reference to the application while it
    // runs the function. Name and payload are copied because the caller's strings may be gone by
    // then.
    App* app = &app_;
    app_.InvokeAsync([app, name, payload_json] {
      if (auto* w = app->main_window()) w->EvaluateEmit(name, payload_json);
    });
  }

 private:
  App& app_;
};

}  // namespace

std::optional<std::string> LaunchedWithURL(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1].find("://") == std::string::npos) return std::nullopt;
  return args[1];
}

void QuitOnTerminationSignals(std::shared_ptr<Host> host) {
  // The sources stay for the life of the process; they share the host.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Each source owns its own heap copy of the shared pointer, which the destroy callback frees
    // if the source is ever removed.
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Host>*>(data))->Quit();
          // Keeping the source keeps the signal from its default action, so a second SIGTERM
          // during the shut-down does not kill the process.
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<Host>(host), +[](gpointer data) { delete static_cast<std::shared_ptr<Host>*>(data); });
  }
}

// The Runtime is made in the body because it takes the registry, the pool and the context, and
// app_ctx_ is declared after the pool and so is initialised later. The callbacks hold a plain
// this, which is why Stop waits for the pool before the members go.
App::App(AppOptions options)
    : options_(std::move(options)),
      pool_(options_.max_call_threads, kIdleThreadTimeout,
            [this](const std::string& what) { ReportPanic(CapturePanic(what)); }),
      ui_thread_(std::this_thread::get_id()) {
  runtime_ = std::make_unique<Runtime>(registry_, pool_, app_ctx_, [this](const PanicDetails& d) { ReportPanic(d); });
  if (options_.on_first_call) runtime_->SetFirstCallHook(options_.on_first_call);
}

// The one way down is Stop, which the process's lifecycle runs; an
// application that was never stopped (a test's, or one whose start-up
// failed) goes down the same way.
App::~App() { Stop(); }

// The single-instance check comes before the application is built, so a second launch creates no
// pool and binds no services. An empty instance from Acquire means another process already holds
// the id.
Result<std::shared_ptr<App>> App::New(AppOptions options) {
  std::unique_ptr<SingleInstance> instance;
  if (options.single_instance) {
    const auto& si = *options.single_instance;
    std::filesystem::path dir = si.dir;
    if (dir.empty()) {
      auto config = TRY(paths::AppConfigDir());
      dir = TRY(SingleInstance::DefaultDir(config));
    }
    instance = TRY(SingleInstance::Acquire(si.unique_id, dir));
    if (!instance) {
      auto handed = SingleInstance::HandOver(si.unique_id, dir, SecondLaunch{options.args, WorkingDir(), ""});
      if (!handed) {
        logger::Error("second_launch_handover_failed", {{"error", handed.error().Text()}});
        std::fprintf(stderr, "%s: %s\n", options.name.c_str(), handed.error().Text().c_str());
      }
      if (si.exit_process) {
        // _Exit runs no destructors or exit handlers and need not flush the streams, so they are
        // flushed by hand first.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(si.exit_code);
      }
      return std::shared_ptr<App>();
    }
  }

  std::shared_ptr<App> app(new App(std::move(options)));
  // Services are registered before the instance starts listening, so a second launch's handler
  // finds the registry complete.
  for (const auto& service : app->options_.services) TRY(app->registry_.Add(service));
  if (instance) {
    app->instance_ = std::move(instance);
    // A shared pointer here would form a cycle, as the application owns the instance. The plain
    // pointer holds because Stop waits for the handlers.
    App* self = app.get();
    app->instance_->Listen([self](SecondLaunch launch) {
      const auto& si = *self->options_.single_instance;
      if (!si.on_second_launch) return;
      try {
        si.on_second_launch(launch);
      } catch (...) {
        self->ReportPanic(CapturePanic(CurrentExceptionText()));
      }
    });
  }
  return app;
}

// Exceptions from the panic handler end here, because this is called from catch blocks and worker
// threads where another throw would have nowhere to go.
void App::ReportPanic(const PanicDetails& details) {
  logger::Error("shell_panic", {{"error", details.error}});
  if (options_.panic_handler) {
    try {
      options_.panic_handler(details);
    } catch (...) {
      logger::Error("shell_panic_handler_failed", {{"error", CurrentExceptionText()}});
    }
  }
}

// Run reads the listener once, before the loop, so it has to be set before Run.
void App::OnLaunchedWithURL(std::function<void(const std::string& url)> listener) {
  launched_with_url_ = std::move(listener);
}

void App::NewWindow(WindowOptions options) { window_options_ = std::move(options); }

bool App::OnUIThread() const { return ui_thread_.load() == std::this_thread::get_id(); }

Result<void> App::StartServices(lifecycle::Lifecycle& life) {
  for (const auto& service : options_.services) {
    const auto& hooks = service.hooks;
    if (!hooks.startup && !hooks.shutdown) continue;
    // A service without a start-up hook counts as started, so its shut-down hook is still
    // registered.
    auto start = [&]() -> Result<void> { return hooks.startup ? hooks.startup(app_ctx_) : Ok(); };
    // Name and hook are copied because the lifecycle keeps this function beyond the loop's turn. A
    // failing shut-down is logged and not passed on, so it does not hold up the other services.
    auto stop = [name = hooks.name, shutdown = hooks.shutdown] {
      if (!shutdown) return;
      if (auto ok = shutdown(); !ok)
        logger::Warn("service_shutdown_failed", {{"service", name}, {"error", ok.error().Text()}});
    };
    // The first failure returns at once: later services are not started, and those already started
    // stay registered with the lifecycle.
    TRY(life.Start(hooks.name, start, std::move(stop)));
  }
  return Ok();
}

Result<void> App::Run() {
  // Run may be called on another thread than the constructor. The id is set before the window or
  // server starts, as InvokeSync and OpenFileDialog depend on it.
  ui_thread_ = std::this_thread::get_id();
  TRY(options_.mode == Mode::kWindow ? StartWindow() : StartBrowser());

  if (auto launched = LaunchedWithURL(options_.args); launched && launched_with_url_) {
    auto listener = launched_with_url_;
    std::string url = *launched;
    // The listener runs on the pool, so it may block or call InvokeSync without stalling the UI.
    // What it queues for the UI thread waits until the loop runs.
    pool_.Submit([this, listener, url] {
      try {
        listener(url);
      } catch (...) {
        ReportPanic(CapturePanic(CurrentExceptionText()));
      }
    });
  }

  RunLoop();
  return Ok();
}

// The exchange lets one caller through, so the destructor's call after an ordinary Stop does
// nothing.
void App::Stop() {
  if (stopped_.exchange(true)) return;
  // Set here too for an application whose loop never ran; threads waiting in InvokeSync or
  // OpenFileDialog then return within about 100 ms instead of blocking the waits below.
  loop_done_ = true;
  app_ctx_.Cancel();
  // Stop taking work: hand-overs of second launches (their handlers run to
  // the end now, so none of them can be left holding this application when
  // the caller lets it go), then the page's requests.
  if (instance_) instance_->Stop();
  // The sink is detached before the server stops and the window closes, so no new event is sent to
  // either on its way down.
  events_.SetSink(nullptr);
  if (browser_) browser_->Stop();
  // Calls still running were cancelled with the application's context; wait
  // for them, so none runs against a service that stops after this.
  pool_.Shutdown();
  // Drained after the pool, because the last calls may have queued replies, and before the window
  // is closed, because those replies may use it.
  DrainUIQueue();
  window_.reset();
}

Result<void> App::StartWindow() {
  // gtk_init would end the process when there is no display; the check variant lets the failure be
  // returned. The message names DISPLAY first, then WAYLAND_DISPLAY, so with DISPLAY=:0 it reads
  // "cannot open display: :0".
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return Fail(Error::Text(std::string("cannot open display: ") + (display ? display : wayland ? wayland : "none")));
  }
  if (!window_options_) return Fail(Error::Text("no window to open"));
  window_ = TRY(WebWindow::Create(*this, *window_options_));
  window_sink_ = std::make_unique<WindowSink>(*this);
  events_.SetSink(window_sink_.get());
  return Ok();
}

Result<void> App::StartBrowser() {
  browser_ = TRY(BrowserServer::Bind(
      options_.browser,
      [this](const RuntimeRequest& req, std::function<void(HttpReply)> done) { HandleRequest(req, std::move(done)); },
      // A page that opens its stream is new or reconnecting: hold events
      // until it posts ready, so none goes to a page that has gone.
      [this] { events_.SetReady(false); }));
  // The server is bound and set as the sink before it starts, so the first request already finds
  // both in place. The start URL is announced last, once Start has succeeded.
  events_.SetSink(browser_.get());
  TRY(browser_->Start());
  if (options_.on_browser_ready) options_.on_browser_ready(browser_->StartURL());
  return Ok();
}

void App::RunLoop() {
  loop_running_ = true;
  if (options_.mode == Mode::kWindow) {
    gtk_main();
  } else {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    g_main_loop_run(loop);
    // Cleared before the loop is released, so a later Quit cannot reach a freed loop.
    loop_ = nullptr;
    g_main_loop_unref(loop);
  }
  loop_running_ = false;
  // Set before the drain: queued quits then see that there is nothing left to end, and waiting
  // threads stop waiting.
  loop_done_ = true;
  DrainUIQueue();
}

// The limit of 10000 turns keeps a source that is always ready from holding up the shut-down, and
// FALSE makes each turn return rather than block.
void App::DrainUIQueue() {
  // Runs what was queued for the UI thread after the loop ended (replies,
  // events, a second quit) while everything it refers to still exists.
  for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// May be called from another thread, since the loop itself is touched only in the queued function.
// A quit before the loop starts stays queued and ends the loop soon after it begins.
void App::Quit() {
  quit_requested_ = true;
  if (loop_done_) return;
  InvokeAsync([weak = weak_from_this()] {
    auto self = weak.lock();
    // Checked again because the function may run in the drain, after the loop has ended.
    if (!self || self->loop_done_) return;
    if (self->options_.mode == Mode::kWindow) {
      if (gtk_main_level() > 0) gtk_main_quit();
    } else if (self->loop_) {
      g_main_loop_quit(static_cast<GMainLoop*>(self->loop_));
    }
  });
}

// Queues even when called on the UI thread, so fn does not run inside the caller. The default
// priority puts it ahead of GTK's redraws, and functions of equal priority run in the order they
// were queued.
void App::InvokeAsync(std::function<void()> fn) {
  // Skipped when this application is gone by the time the UI thread gets to it.
  auto* heap = new std::function<void()>([weak = weak_from_this(), fn = std::move(fn)] {
    // Holding self for the length of the call keeps the application from being destroyed under fn.
    if (auto self = weak.lock()) fn();
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void App::InvokeSync(std::function<void()> fn) {
  // Waiting here for the queue would deadlock, since this is the thread that serves it.
  if (OnUIThread()) {
    fn();
    return;
  }
  if (loop_done_) return;
  // Shared, because the caller may give up while the function is still queued. The drain can then
  // run fn after InvokeSync has returned, so fn must not refer to the caller's locals.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  InvokeAsync([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  while (future.wait_for(kLoopPoll) != std::future_status::ready) {
    if (loop_done_) return;  // the loop ended before it got to fn
  }
}

void App::Show() {
  InvokeSync([this] {
    if (window_) window_->Present();
  });
}

void App::EmitJSON(std::string_view name, std::string payload_json) {
  events_.Emit(std::string(name), std::move(payload_json));
}

Result<std::vector<std::string>> App::OpenFileDialog(const FileDialogOptions& options) {
  if (options_.mode == Mode::kBrowser) return ScriptedDialog(options);
  // The answer comes from the loop on this very thread, so waiting for it here would never end.
  if (OnUIThread()) return Fail(Error::Text("a file dialog cannot be awaited on the UI thread"));
  if (loop_done_) return Fail(Error::Text("application not ready"));
  using Answer = Result<std::vector<std::string>>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  // The window is looked up inside the queued function, as GTK objects belong to the UI thread.
  InvokeAsync([this, options, answer] {
    GtkWindow* parent = window_ ? window_->gtk_window() : nullptr;
    desktop::ShowFileDialog(parent, options, [answer](Answer a) { answer->set_value(std::move(a)); });
  });
  while (future.wait_for(kLoopPoll) != std::future_status::ready) {
    // A dialog still open when the loop ends is reported as cancelled.
    if (loop_done_) return Fail(Error::Text(std::string(kDialogCancelled)));
  }
  return future.get();
}

// Answers are used once, in the order they were posted. An empty queue counts as a cancel, so a
// call does not wait for a user who is not there. The lock is needed because calls and postings
// come from different connection threads.
Result<std::vector<std::string>> App::ScriptedDialog(const FileDialogOptions& options) {
  std::lock_guard lock(dialog_mu_);
  logger::Info("scripted_dialog", {{"title", options.title}});
  if (dialog_answers_.empty()) return Fail(Error::Text(std::string(kDialogCancelled)));
  auto a = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  if (a.cancel) return Fail(Error::Text(std::string(kDialogCancelled)));
  return a.paths;
}

HttpReply App::SetDialogAnswers(const std::string& body) {
  // The body is decoded in full before the queue is touched, so a malformed one adds nothing.
  // Answers are appended to those still waiting: a cancel followed by the path /tmp/a cancels the
  // next dialog and gives /tmp/a to the one after.
  auto answers = json::Decode<std::vector<DialogAnswerJSON>>(body);
  if (!answers) return HttpReply::Error(400, "invalid dialog answers: " + answers.error().Text());
  std::lock_guard lock(dialog_mu_);
  for (auto& a : *answers) dialog_answers_.push_back(DialogAnswer{a.cancel, std::move(a.paths)});
  return HttpReply::Json(200, "{}");
}

Result<void> App::RevealPath(const std::string& path, bool select) { return desktop::RevealPath(path, select); }

Result<void> App::OpenURL(const std::string& url) { return desktop::OpenURL(url); }

Result<void> App::OpenPath(const std::string& path) { return desktop::OpenPath(path); }

// Replies through done, which a call passes on to the Runtime to be answered later. The other
// branches answer before they return.
void App::HandleRequest(const RuntimeRequest& request, std::function<void(HttpReply)> done) {
  if (request.path.starts_with(kRuntimePrefix)) {
    const std::string_view op = std::string_view(request.path).substr(kRuntimePrefix.size());
    if (request.method != "POST") return done(HttpReply::Error(405, "method not allowed"));
    if (op == "call") {
      // Browser mode's connection thread waits for the reply anyway: the call
      // runs there rather than paying a hand-over to the pool and back.
      const auto where = options_.mode == Mode::kBrowser ? Runtime::Run::kHere : Runtime::Run::kOnPool;
      return runtime_->Call(request.body, std::move(done), where);
    }
    // Handled on the requesting thread, so a cancel gets through even when the running calls
    // occupy the whole pool.
    if (op == "cancel") return done(runtime_->Cancel(request.body));
    if (op == "ready") {
      if (window_) window_->PageReady();  // the window's requests arrive on the UI thread
      // Releases the events held since the page began loading or reconnected.
      events_.SetReady(true);
      return done(HttpReply::Json(200, "{}"));
    }
    if (op == "quit") {
      // Quit merely queues the end of the loop, so the reply is handed over without waiting for
      // it.
      Quit();
      return done(HttpReply::Json(200, "{}"));
    }
    if (op == "open-url") {
      auto req = json::Decode<OpenURLRequest>(request.body);
      if (!req) return done(HttpReply::Error(400, "invalid open-url: " + req.error().Text()));
      auto ok = OpenURL(req->url);
      // A URL that could not be opened is an error text under status 200; status 400 is kept for a
      // body that does not decode.
      return done(ok ? HttpReply::Json(200, "{}") : HttpReply::Error(200, ok.error().Text()));
    }
    // In window mode this name falls through to the 404 below, because real dialogs are shown
    // there.
    if (op == "dialog-answers" && options_.mode == Mode::kBrowser) return done(SetDialogAnswers(request.body));
    return done(HttpReply::Error(404, "unknown runtime endpoint"));
  }
  if (request.method != "GET" && request.method != "HEAD") return done(HttpReply::Error(405, "method not allowed"));
  std::optional<Asset> asset = options_.assets ? options_.assets->Lookup(request.path) : std::nullopt;
  if (!asset) {
    HttpReply missing;
    missing.status = 404;
    missing.content_type = "text/plain; charset=utf-8";
    missing.body = "not found";
    return done(std::move(missing));
  }
  HttpReply reply;
  reply.content_type = std::string(asset->content_type);
  reply.static_body = asset->data;
  // The rule goes by the file found, not the path asked for: a page route such as /console/account
  // is served index.html and therefore gets no-cache.
  reply.headers.emplace_back("Cache-Control", std::string(CacheControlFor(asset->name)));
  done(std::move(reply));
}

}  // namespace zentora::shell
