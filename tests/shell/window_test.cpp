// The real window under a private X server: GTK 3 with WebKitGTK 4.1 loading
// the embedded test page from the app scheme. The UI loop holds the main
// thread; a driver thread plays the user and the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/recording_host.h"
#include "services/app/service.h"
#include "shell/app.h"
#include "shell/test_service.h"
#include "shell/window.h"

namespace zentora::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestService;

class Driver {
 public:
  explicit Driver(App& app) : app_(app) {}

  // Evaluates a script in the page and returns the JSON of its value.
  Result<std::string> Eval(const std::string& script) {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    app_.InvokeAsync([this, script, p] {
      auto* w = app_.main_window();
      if (!w) return p->set_value(Fail(Error::Text("no window")));
      w->EvaluateScript(script, [p](Result<std::string> r) { p->set_value(std::move(r)); });
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Fail(Error::Text("script timed out"));
    return f.get();
  }

  // Polls a script until it yields `want` (as JSON) or the time-out passes.
  bool WaitFor(const std::string& script, const std::string& want, std::string* last = nullptr) {
    for (int i = 0; i < 300; ++i) {
      auto r = Eval(script);
      if (r && *r == want) return true;
      if (last) *last = r ? *r : r.error().Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs an async expression in the page and returns {"ok":value} or
  // {"err":"message"} as JSON.
  std::string Await(const std::string& expr) {
    const std::string slot = "__r" + std::to_string(++counter_);
    auto started = Eval("window." + slot + " = null; (async () => { try { window." + slot + " = {ok: await (" + expr +
                        ")}; } catch (e) { window." + slot + " = {err: String(e.message)}; } })(); true");
    if (!started) return "script failed: " + started.error().Text();
    std::string last;
    for (int i = 0; i < 300; ++i) {
      auto r = Eval("JSON.stringify(window." + slot + ")");
      if (r && *r != "\"null\"") {
        auto v = json::Parse(*r);
        return v && v->is_string() ? v->get<std::string>() : *r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "timed out";
  }

 private:
  App& app_;
  int counter_ = 0;
};

TEST(Window, LoadsTheEmbeddedPageAndRoundTripsCalls) {
  testing::ScopedLogger log;
  auto service = std::make_shared<TestService>();
  app::QuitFlags flags;
  flags.quitPromptPending = true;  // the page's first call clears it
  std::atomic<int> close_checks{0};
  std::atomic<bool> allow_close{false};
  std::promise<DropEvent> dropped;

  AppOptions options;
  options.name = "Quorrel";
  options.args = {"quorrel"};
  options.mode = Mode::kWindow;
  options.assets = &EmbeddedAssets();
  options.services = {Bind(app::NewService(flags)), Bind(service)};
  auto created = App::New(std::move(options));
  ASSERT_TRUE(created) << created.error().Text();
  std::shared_ptr<App> app = *created;

  WindowOptions window;
  window.title = "Quorrel";
  window.min_width = 880;
  window.min_height = 560;
  window.width = 1120;
  window.height = 720;
  window.background = Color{246, 248, 251, 255};
  window.file_drop = true;
  window.closing_hook = [&] {
    ++close_checks;
    return !allow_close.load();
  };
  window.on_files_dropped = [&](const DropEvent& e) { dropped.set_value(e); };
  app->NewWindow(window);

  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };

  std::thread driver_thread([&] {
    Driver d(*app);
    std::string last;
    // The embedded page loaded and its bound call answered.
    check(d.WaitFor("document.getElementById('call').textContent", "\"ok null\"", &last),
          "page's first bound call: " + last);
    check(!flags.quitPromptPending.load(), "the bound call reached the quit service");
    // The start-up placeholder gave way to the page once it was ready.
    bool placeholder = true;
    app->InvokeSync([&] { placeholder = app->main_window()->placeholder_visible(); });
    check(!placeholder, "the start-up placeholder still covers the page");
    check(d.Eval("location.href").value_or("") == "\"zentora://app/\"", "page origin");
    // The app's scheme is a secure context: the page has the async clipboard.
    check(d.Eval("window.isSecureContext && typeof navigator.clipboard.writeText === 'function'").value_or("") ==
              "true",
          "secure context with clipboard");

    // Calls from the page: a result, a coded error byte for byte, a cancel.
    auto sum = d.Await("zt.call('test.TestService.Add', [40, 2])");
    check(sum == R"({"ok":42})", "Add: " + sum);
    auto refused = d.Await("zt.call('test.TestService.Refuse', ['请先选择区域和线路 <&>'])");
    check(refused == R"({"err":"{\"code\":1001,\"message\":\"请先选择区域和线路 \\u003c\\u0026\\u003e\"}"})",
          "Refuse: " + refused);
    auto cancelled = d.Await(
        "(() => { const p = zt.call('test.TestService.Wait', [600000], 'w1');"
        " setTimeout(() => zt.cancel('w1'), 200); return p; })()");
    check(cancelled == R"({"err":"context canceled"})", "Wait: " + cancelled);

    // Requests naming another host on the scheme are refused before acting.
    auto foreign = d.Await(
        "fetch('zentora://other/__runtime/call', {method: 'POST', body: JSON.stringify({callId: 'x', methodId: " +
        std::to_string(testing::TestMethodID("Touch")) + ", args: []})}).then(r => r.status)");
    check(service->touched.load() == 0, "foreign host reached the service: " + foreign);
    bool refused_logged = false;
    for (const auto& e : log->entries()) {
      refused_logged |= e.message == "app_scheme_request_refused" && e.fields.value("host", "") == "other";
    }
    check(refused_logged, "foreign host request was not refused by the handler");

    // A body over its route's cap is refused with {"error":...}.
    auto oversized = d.Await(
        "fetch('/__runtime/cancel', {method: 'POST', body: 'x'.repeat(70000)})"
        ".then(async r => r.status + ' ' + await r.text())");
    check(oversized == R"({"ok":"413 {\"error\":\"request body too large\"}"})", "oversized body: " + oversized);

    // Events reach the page through window.__zentoraEmit.
    app->EmitJSON("test:ping", R"({"n":1,"text":"<中文>"})");
    check(d.WaitFor("JSON.stringify(zt.received.map(e => e.name + ' ' + JSON.stringify(e.payload)))",
                    R"("[\"test:ping {\\\"n\\\":1,\\\"text\\\":\\\"<中文>\\\"}\"]")", &last),
          "event: " + last);

    // Navigation away from the app is refused.
    // The engine itself drops the local file; the second, to another host of
    // the app's own scheme, reaches the window's policy, whose refusal is
    // logged and proves both attempts were handled.
    d.Eval("location.href = 'file:///etc/hostname'; true");
    d.Eval("setTimeout(() => { location.href = 'zentora://elsewhere/page'; }, 0); true");
    auto navigation_blocked = [&] {
      for (const auto& e : log->entries()) {
        if (e.message == "navigation_blocked" && e.fields.value("url", "") == "zentora://elsewhere/page") return true;
      }
      return false;
    };
    for (int i = 0; i < 500 && !navigation_blocked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    check(navigation_blocked(), "navigation to another host was not refused");
    check(d.Eval("location.href").value_or("") == "\"zentora://app/\"", "navigation left the app");

    // Files dropped on a marked element: the desktop's paths with the page's target.
    app->InvokeSync([&] { app->main_window()->SimulateNativeFiles({"/tmp/report 1.txt"}); });
    d.Eval(
        "(() => { const dt = new DataTransfer(); dt.items.add(new File(['x'], 'report 1.txt'));"
        " document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true,"
        " cancelable: true, clientX: 30, clientY: 40})); return true; })()");
    auto drop = dropped.get_future();
    if (drop.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      auto e = drop.get();
      check(e.files == std::vector<std::string>{"/tmp/report 1.txt"}, "dropped files");
      check(e.target && e.target->id == "drop", "drop target id");
      check(e.target && e.target->class_list == std::vector<std::string>{"drop-zone"}, "drop target classes");
      check(e.target && e.target->attributes["data-file-drop-target"] == "test-drop", "drop target attribute");
    } else {
      check(false, "no drop event");
    }

    // A picture of the window for people to look at.
    const fs::path shot = fs::path(ZENTORA_SCREENSHOT_DIR) / "shell-window.png";
    fs::create_directories(shot.parent_path());
    auto saved = std::make_shared<std::promise<Result<void>>>();
    app->InvokeAsync(
        [&, saved] { app->main_window()->SavePNG(shot.string(), [saved](Result<void> r) { saved->set_value(r); }); });
    auto saved_f = saved->get_future();
    check(saved_f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && saved_f.get(), "screenshot");
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    check(std::string(magic + 1, 3) == "PNG", "screenshot is a PNG");

    // The native folder dialog: dismissed once, then answered.
    const fs::path chosen = fs::temp_directory_path() / ("zentora-dialog-" + std::to_string(::getpid()));
    fs::create_directories(chosen);
    auto find_dialog = [&]() -> GtkWidget* {
      GtkWidget* found = nullptr;
      for (int i = 0; i < 250 && !found; ++i) {
        app->InvokeSync([&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* it = all; it; it = it->next) {
            auto* w = GTK_WIDGET(it->data);
            if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
                std::string(gtk_window_get_title(GTK_WINDOW(w))) == "选择下载目录") {
              found = w;
            }
          }
          g_list_free(all);
        });
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return found;
    };
    FileDialogOptions folder;
    folder.title = "选择下载目录";
    folder.choose_directories = true;
    auto dismissed = std::async(std::launch::async, [&] { return app->OpenFileDialog(folder); });
    if (GtkWidget* dialog = find_dialog()) {
      app->InvokeSync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
      auto r = dismissed.get();
      check(!r && r.error().Text() == "dialog cancelled by user", "dismissed dialog");
    } else {
      check(false, "no folder dialog appeared");
    }
    auto answered = std::async(std::launch::async, [&] { return app->OpenFileDialog(folder); });
    if (GtkWidget* dialog = find_dialog()) {
      app->InvokeSync([&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str()); });
      // The chooser changes folder asynchronously: answer once it shows the chosen one.
      auto shows_chosen = [&] {
        bool same = false;
        app->InvokeSync([&] {
          gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          same = now && chosen == fs::path(now);
          g_free(now);
        });
        return same;
      };
      for (int i = 0; i < 500 && !shows_chosen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      app->InvokeSync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
      auto r = answered.get();
      check(r && *r == std::vector<std::string>{chosen.string()},
            "answered dialog: " + (r ? (r->empty() ? std::string("nothing") : r->front()) : r.error().Text()));
    } else {
      check(false, "no folder dialog appeared the second time");
    }
    fs::remove_all(chosen);

    // The closing hook can cancel a close; once it lets one through, the
    // application quits.
    app->InvokeAsync([&] { gtk_window_close(app->main_window()->gtk_window()); });
    for (int i = 0; i < 500 && close_checks.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    check(close_checks.load() == 1, "closing hook ran");
    // The script runs on the main loop after the refused close was handled:
    // its answer proves the window outlived it.
    check(d.Eval("1").value_or("") == "1", "window survived a cancelled close");
    check(close_checks.load() == 1, "closing hook ran once");
    allow_close = true;
    app->InvokeAsync([&] { gtk_window_close(app->main_window()->gtk_window()); });
  });

  auto ran = app->Run();
  app->Stop();
  driver_thread.join();
  EXPECT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(close_checks.load(), 2);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace zentora::shell
