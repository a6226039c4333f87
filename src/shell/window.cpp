/*
 * Wraps a GTK window around a WebKit view whose pages are answered in-process by the host through
 * a custom URI scheme. Control enters through GTK and WebKit signals; the handlers registered in
 * Create get the one shared Impl as their data pointer, so its address must stay fixed while they
 * are connected. Hooks and listeners of the application run through RunOffUIThread, and results
 * that touch widgets return through InvokeAsync. A file drop arrives in two halves, paths from the
 * GTK drag and the target element from the injected script, which EmitDrop joins. Once the window
 * is destroyed its pointers are null, and the public methods that use the window or the view test
 * for that first.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "internal/logger/logger.h"
#include "shell/desktop.h"

namespace zentora::shell {

// The listeners use the capture phase, so they run before handlers on the page's own elements.
// Cancelling dragover is what lets the page accept a drop, and cancelling drop keeps the browser
// from opening the file itself; drags without files are left alone. A null relatedTarget on
// dragleave means the pointer left the document, while moves between elements are followed by
// dragover. The script sends no paths, only the target, and posts even when no marked element was
// hit, so the native side need not wait for its timer.
const char kDropScript[] = R"js((() => {
  const ACTIVE = "file-drop-target-active";
  let active = null;
  const hasFiles = (e) => !!e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], "Files") >= 0;
  const targetOf = (e) => (e.target instanceof Element ? e.target.closest("[data-file-drop-target]") : null);
  const setActive = (el) => {
    if (active === el) return;
    if (active) active.classList.remove(ACTIVE);
    active = el;
    if (el) el.classList.add(ACTIVE);
  };
  document.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setActive(targetOf(e));
  }, true);
  document.addEventListener("dragleave", (e) => { if (e.relatedTarget === null) setActive(null); }, true);
  document.addEventListener("drop", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    const el = targetOf(e);
    setActive(null);
    const target = el ? {
      x: Math.round(e.clientX), y: Math.round(e.clientY), id: el.id || "",
      classList: Array.from(el.classList),
      attributes: Object.fromEntries(Array.from(el.attributes).map((a) => [a.name, a.value])),
    } : null;
    window.webkit.messageHandlers.zentoraDrop.postMessage(JSON.stringify({ target }));
  }, true);
})();)js";

namespace {

// How long the native side waits for the page's message after a drop. A message after 100 ms
// cancels the timer and the files go out with their target; with none by 500 ms they go out
// without one, and a later message then finds no files left to send.
constexpr guint kDropWithoutPageMs = 500;

// The field names must match the keys that kDropScript posts. The coordinates are rounded viewport
// positions: a drop at clientX 10.6 arrives as x = 11.
struct DropTargetJSON {
  int x = 0;
  int y = 0;
  std::string id;
  std::vector<std::string> classList;
  std::map<std::string, std::string> attributes;
  ZJSON_FIELDS(DropTargetJSON, x, y, id, classList, attributes)
};
struct DropMessage {
  // Optional because the script sends a null target for a drop outside every marked element.
  std::optional<DropTargetJSON> target;
  ZJSON_FIELDS(DropMessage, target)
};

void FinishRequest(WebKitURISchemeRequest* request, const HttpReply& reply) {
  // A non-empty static_body wins over body. It is wrapped without copying, so its bytes must
  // outlive the response, whereas body is copied and the reply may go as soon as this returns.
  GBytes* bytes = reply.static_body.empty() ? g_bytes_new(reply.body.data(), reply.body.size())
                                            : g_bytes_new_static(reply.static_body.data(), reply.static_body.size());
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so the local one can go before WebKit has
  // read anything.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  // Setting headers replaces all of them, Content-Type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [k, v] : reply.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // The response takes ownership of the headers, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Doubles as a marker: HandleScheme compares the error text with it to answer 413 instead of 400,
// so both places must keep using this constant.
constexpr std::string_view kBodyTooLarge = "request body too large";

// The request's body, up to `limit` bytes; a larger one fails.
Result<std::string> ReadBody(WebKitURISchemeRequest* request, size_t limit) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  // A request without a body is no failure; it yields an empty string.
  if (!in) return body;
  char buf[16384];
  for (;;) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof(buf), nullptr, &err);
    if (n < 0) {
      std::string text = err ? err->message : "read failed";
      if (err) g_error_free(err);
      g_object_unref(in);
      return Fail(Error::Text("read request body: " + text));
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
    // Checked after each append, so at most one buffer beyond the limit is ever held, and a body
    // of exactly `limit` bytes passes. With a limit of 20000, reads of 16384 and 3616 bytes
    // succeed; one more byte fails.
    if (body.size() > limit) {
      g_object_unref(in);
      return Fail(Error::Text(std::string(kBodyTooLarge)));
    }
  }
  g_object_unref(in);
  return body;
}

}  // namespace

// The context and the content manager are references held here and released by the destructor. The
// window and the view belong to GTK's widget tree and are only borrowed, until OnDestroy clears
// them.
struct WebWindow::Impl {
  WindowHost& owner;
  WindowOptions options;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* placeholder = nullptr;  // over the view until the page is there
  // True from the first close attempt until the closing hook's answer is back on the UI thread;
  // further attempts meanwhile are swallowed instead of starting the hook again.
  bool close_check_running = false;
  // Set once the hook has agreed, so that the close repeated by the program passes OnDelete
  // without asking again.
  bool closing_confirmed = false;
  std::vector<std::string> dragged_files;  // from the desktop, waiting for the page's drop
  // Zero means no timer is pending. It must return to zero whenever the source ends, since GLib
  // source ids may not be removed twice.
  guint drop_timer = 0;

  Impl(WindowHost& h, WindowOptions o) : owner(h), options(std::move(o)) {}

  static void OnScheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean OnDrawPlaceholder(GtkWidget* widget, cairo_t* cr, gpointer data);
  void HidePlaceholder();
  static void OnDestroy(GtkWidget*, gpointer data);
  static void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint, gpointer data);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
  static void OnDropMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

  void HandleScheme(WebKitURISchemeRequest* request);
  void EmitDrop(std::optional<DropTarget> target);
};

void WebWindow::Impl::OnScheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Impl*>(data)->HandleScheme(request);
}

void WebWindow::Impl::HandleScheme(WebKitURISchemeRequest* request) {
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  // The path stays percent-encoded and the query is not passed on: "/a%20b?x=1" reaches the host
  // as "/a%20b". An address that does not parse leaves the host name empty, so it is refused below
  // with 403.
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
  if (uri) g_uri_unref(uri);
  if (path.empty()) path = "/";
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_text ? method_text : "GET";
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;

  // A page of another origin reaches this handler too (CORS only hides the
  // reply), so refuse before reading the body or acting. WebKit leaves Origin
  // out of the app's own requests on this scheme, POSTs included; any other
  // origin names itself (an opaque one as "null").
  const bool origin_ok = !origin || std::string_view(origin) == kAppOrigin;
  if (host != kAppHost || !origin_ok) {
    logger::Warn("app_scheme_request_refused", {{"host", host}, {"origin", origin ? origin : ""}, {"path", path}});
    FinishRequest(request, HttpReply::Error(403, "forbidden"));
    return;
  }
  // The limit depends on the path, so it can only be chosen after parsing. A body that fails here
  // is answered at once and never reaches the host.
  auto body = ReadBody(request, RequestBodyLimit(path));
  if (!body) {
    const bool too_large = body.error().Text() == kBodyTooLarge;
    FinishRequest(request, HttpReply::Error(too_large ? 413 : 400, body.error().Text()));
    return;
  }
  // The reply may come after this handler has returned, so the request needs a reference of its
  // own. The callback drops it right after finishing the request; a reply that never came would
  // keep the request alive and the page waiting.
  g_object_ref(request);
  WindowHost* host_ptr = &owner;
  owner.HandleRequest(RuntimeRequest{method, path, std::move(*body)}, [host_ptr, request](HttpReply reply) {
    // WebKit objects belong to the UI thread, so the request is finished there wherever the host
    // produced the reply. The reply is moved into the closure because the parameter ends with the
    // callback.
    host_ptr->InvokeAsync([request, reply = std::move(reply)] {
      FinishRequest(request, reply);
      g_object_unref(request);
    });
  });
}

gboolean WebWindow::Impl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
  // Returning FALSE leaves other decisions, such as those about responses, to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = target ? target : "";
  const std::string app_prefix = std::string(kAppOrigin) + "/";
  // Only navigations inside the existing view are let through. A new-window request is ignored
  // even for an application address, because this program keeps to one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (url == kAppOrigin || url.starts_with(app_prefix) || url == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the application: web links go to the system
  // browser, other schemes nowhere.
  webkit_policy_decision_ignore(decision);
  if (desktop::IsWebURL(url)) {
    if (auto ok = desktop::OpenURL(url); !ok) logger::Warn("open_external_link_failed", {{"error", ok.error().Text()}});
  } else {
    logger::Warn("navigation_blocked", {{"url", url}});
  }
  return TRUE;
}

GtkWidget* WebWindow::Impl::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // new windows are handled as navigations by the policy above
}

void WebWindow::Impl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A page that reloads or navigates must say it is ready again before it
  // gets events; until then they wait.
  if (event == WEBKIT_LOAD_STARTED) self->owner.HoldEvents();
  // WebKit reports this event after a failed load too, so the placeholder cannot stay over an
  // error. If PageReady has already hidden it, hiding it again changes nothing.
  if (event == WEBKIT_LOAD_FINISHED) self->HidePlaceholder();
}

gboolean WebWindow::Impl::OnDrawPlaceholder(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  DrawStartupPlaceholder(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                         self->options.background);
  // TRUE ends the draw signal here, so nothing else paints over the placeholder.
  return TRUE;
}

void WebWindow::Impl::HidePlaceholder() {
  if (placeholder) gtk_widget_hide(placeholder);
}

void DrawStartupPlaceholder(cairo_t* cr, int width, int height, Color background) {
  cairo_set_source_rgba(cr, background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0);
  cairo_paint(cr);
  // The brand mark (the icon of the page's favicon): a rounded square with a
  // blue-to-violet gradient and a white lens, 64 px wide, centred.
  constexpr double kSize = 64;
  const double scale = kSize / 36.0;  // the mark's square is 36 units
  cairo_save(cr);
  // Together the transforms put the mark's corner (2, 2) at the top left of a centred 64 px
  // square. In an 800 by 600 area that corner lands at (368, 268). Cairo applies the latest
  // transform to coordinates first, so their order must stay.
  cairo_translate(cr, (width - kSize) / 2.0, (height - kSize) / 2.0);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -2, -2);
  const double x = 2, y = 2, side = 36, r = 10;
  // Starts without a current point, so no stray line leads into the first arc. The arcs run
  // clockwise from the top right corner, whose centre is (28, 12); cairo joins each to the next
  // with a straight edge, and closing the path adds the left side.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + side - r, y + side - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + side - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(x, y, x + side, y + side);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0x4F / 255.0, 0x7C / 255.0, 0xFF / 255.0);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0x7B / 255.0, 0x5C / 255.0, 0xFF / 255.0);
  cairo_set_source(cr, gradient);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 3.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, 20, 19, 8.5, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 24.5, 24);
  cairo_line_to(cr, 30.5, 30);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// TRUE keeps the window open and FALSE lets GTK destroy it. With a hook set, the first close only
// starts the hook and returns TRUE; if the hook agrees, gtk_window_close raises this signal a
// second time, which then passes and leads to OnDestroy.
gboolean WebWindow::Impl::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->closing_confirmed || !self->options.closing_hook) return FALSE;
  if (self->close_check_running) return TRUE;
  self->close_check_running = true;
  WindowHost* host = &self->owner;
  auto hook = self->options.closing_hook;
  bool submitted = host->RunOffUIThread([host, self, hook] {
    // Stays false when the hook throws, so a failing hook is reported but does not keep the window
    // open.
    bool cancel = false;
    try {
      cancel = hook();
    } catch (...) {
      host->ReportPanic(CapturePanic(CurrentExceptionText()));
    }
    host->InvokeAsync([self, cancel] {
      self->close_check_running = false;
      // closing_confirmed remains false after a refusal, so the next attempt asks the hook again.
      if (cancel) return;
      self->closing_confirmed = true;
      gtk_window_close(GTK_WINDOW(self->window));
    });
  });
  // No answer will come if the task was not accepted; without this reset every later close would
  // be swallowed.
  if (!submitted) self->close_check_running = false;
  return TRUE;
}

void WebWindow::Impl::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // GTK is already destroying the widgets, so the destructor must not destroy the window again;
  // the null pointer tells it so.
  self->window = nullptr;
  self->view = nullptr;
  // Closing the last window quits the application.
  self->owner.Quit();
}

void WebWindow::Impl::OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint,
                                 gpointer data) {
  auto* self = static_cast<Impl*>(data);
  gchar** uris = gtk_selection_data_get_uris(sel);
  if (!uris) return;
  std::vector<std::string> files;
  for (gchar** u = uris; *u; ++u) {
    // Gives null for an address that is not a local file, such as a web link dragged along with
    // files; those entries are skipped.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      files.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!files.empty()) self->dragged_files = std::move(files);
}

gboolean WebWindow::Impl::OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The page normally reports the drop target right after this; should it not
  // (a page still loading), the files still go out, without a target.
  if (self->drop_timer) g_source_remove(self->drop_timer);
  self->drop_timer = g_timeout_add(
      kDropWithoutPageMs,
      +[](gpointer d) -> gboolean {
        auto* s = static_cast<Impl*>(d);
        // Returning G_SOURCE_REMOVE ends the source, so the id is forgotten first; otherwise the
        // next drop or the destructor would try to remove a dead one.
        s->drop_timer = 0;
        if (!s->dragged_files.empty()) s->EmitDrop(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      self);
  return FALSE;  // let the view handle the drop as usual
}

void WebWindow::Impl::OnDropMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  auto msg = json::Decode<DropMessage>(text ? text : "");
  g_free(text);
  // The page has answered, so the fallback must not fire any more; left running, it could send the
  // files of a following drag before that drag was dropped.
  if (self->drop_timer) {
    g_source_remove(self->drop_timer);
    self->drop_timer = 0;
  }
  if (!msg) {
    logger::Warn("file_drop_message_invalid", {{"error", msg.error().Text()}});
    return;
  }
  std::optional<DropTarget> target;
  if (msg->target) {
    target =
        DropTarget{msg->target->x, msg->target->y, msg->target->id, msg->target->classList, msg->target->attributes};
  }
  self->EmitDrop(std::move(target));
}

// Called from the page's message or from the timer, whichever comes first. The list is emptied
// before any early return, so one set of files goes out at most once, and a call without files or
// without a listener sends nothing.
void WebWindow::Impl::EmitDrop(std::optional<DropTarget> target) {
  DropEvent event{std::move(dragged_files), std::move(target)};
  dragged_files.clear();
  if (event.files.empty() || !options.on_files_dropped) return;
  WindowHost* h = &owner;
  // The task gets its own copy of the listener and never touches Impl, which may be gone by the
  // time it runs.
  auto listener = options.on_files_dropped;
  owner.RunOffUIThread([h, listener, event = std::move(event)] {
    try {
      listener(event);
    } catch (...) {
      h->ReportPanic(CapturePanic(CurrentExceptionText()));
    }
  });
}

WebWindow::WebWindow(WindowHost& host, WindowOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

WebWindow::~WebWindow() {
  // The timer's callback holds a raw pointer to Impl, so it has to go before Impl does.
  if (impl_->drop_timer) g_source_remove(impl_->drop_timer);
  if (impl_->window) {
    // Must precede the destroy call, which would otherwise run OnDestroy and quit the application.
    // Only a window closed while this object lives quits it.
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<WebWindow>> WebWindow::Create(WindowHost& host, WindowOptions options) {
  std::unique_ptr<WebWindow> self(new WebWindow(host, std::move(options)));
  Impl& w = *self->impl_;
  const auto& web_data_dir = host.WebDataDir();

  WebKitWebsiteDataManager* data = nullptr;
  if (web_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const auto base = (web_data_dir / "data").string();
    const auto cache = (web_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  w.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(w.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(w.context, kAppScheme, &Impl::OnScheme, &w, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(w.context), kAppScheme);

  w.content = webkit_user_content_manager_new();
  if (w.options.file_drop) {
    // Injected at document start, so the listeners exist before the page's own scripts run, and in
    // the top frame only.
    WebKitUserScript* script = webkit_user_script_new(kDropScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive with nobody
    // listening.
    g_signal_connect(w.content, "script-message-received::zentoraDrop", G_CALLBACK(&Impl::OnDropMessage), &w);
    webkit_user_content_manager_register_script_message_handler(w.content, "zentoraDrop");
  }

  // Both properties can be set only at construction, so the context with its scheme and the
  // content manager must be ready before the view exists.
  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, "user-content-manager", w.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, host.DeveloperTools());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, host.DeveloperTools());
  const auto& bg = w.options.background;
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(w.view, &rgba);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(&Impl::OnCreate), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), &w);
  if (w.options.file_drop) {
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&Impl::OnDragData), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(&Impl::OnDragDrop), &w);
  } else {
    // Without file_drop the view stops being a drag destination altogether, so a file dropped on
    // it cannot replace the page.
    gtk_drag_dest_unset(GTK_WIDGET(w.view));
  }

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), w.options.title.c_str());
  GdkGeometry hints{};
  hints.min_width = w.options.min_width;
  hints.min_height = w.options.min_height;
  // One positive minimum is enough to set the hints; a zero for the other leaves that direction
  // unrestricted.
  if (hints.min_width > 0 || hints.min_height > 0) {
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_default_size(GTK_WINDOW(w.window), w.options.width, w.options.height);
  // The view under a placeholder drawn from the window's first frame until
  // the page is there.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
  w.placeholder = gtk_drawing_area_new();
  // Shown once here; Present's show-all must not bring it back.
  gtk_widget_show(w.placeholder);
  gtk_widget_set_no_show_all(w.placeholder, TRUE);
  g_signal_connect(w.placeholder, "draw", G_CALLBACK(&Impl::OnDrawPlaceholder), &w);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.placeholder);
  gtk_container_add(GTK_CONTAINER(w.window), overlay);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::OnDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(&Impl::OnDestroy), &w);

  // An empty url becomes "/" and "settings" becomes "/settings". The result is always appended to
  // the application's origin, so the first page cannot be on another one.
  std::string url = w.options.url.empty() ? "/" : w.options.url;
  if (!url.starts_with("/")) url = "/" + url;
  webkit_web_view_load_uri(w.view, (std::string(kAppOrigin) + url).c_str());
  gtk_widget_show_all(w.window);
  return self;
}

void WebWindow::Present() {
  if (!impl_->window) return;
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void WebWindow::PageReady() { impl_->HidePlaceholder(); }

bool WebWindow::placeholder_visible() const { return impl_->placeholder && gtk_widget_get_visible(impl_->placeholder); }

GtkWindow* WebWindow::gtk_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }

// The name is quoted here, but the payload goes into the script as it stands and must already be
// valid JSON. Name "saved" with payload {"n":1} calls __zentoraEmit("saved",{"n":1}). Until the
// page has defined that function the guard makes the call do nothing, and no failure is reported.
void WebWindow::EvaluateEmit(const std::string& name, const std::string& payload_json) {
  if (!impl_->view) return;
  std::string script =
      "window.__zentoraEmit&&window.__zentoraEmit(" + json::QuoteString(name) + "," + payload_json + ");";
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::EvaluateScript(const std::string& script, std::function<void(Result<std::string>)> done) {
  if (!impl_->view) {
    done(Fail(Error::Text("window is closed")));
    return;
  }
  // Moved to the heap so it survives until the script ends and fits through the void pointer. The
  // callback takes it back into a unique_ptr, which frees it on both the failure and the success
  // path.
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> fn(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!value) {
          std::string text = err ? err->message : "script failed";
          if (err) g_error_free(err);
          (*fn)(Fail(Error::Text(text)));
          return;
        }
        // JSON has no form for undefined, so a script without a value reports "null".
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(value);
        (*fn)(std::move(out));
      },
      cb);
}

void WebWindow::SavePNG(const std::string& path, std::function<void(Result<void>)> done) {
  if (!impl_->view) {
    done(Fail(Error::Text("window is closed")));
    return;
  }
  // Owns a copy of the path, because the caller's string may be gone when the snapshot is ready.
  // The callback reclaims it, and done runs once with either the snapshot error, the write error
  // or success.
  struct State {
    std::string path;
    std::function<void(Result<void>)> done;
  };
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<State> st(static_cast<State*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!surface) {
          std::string text = err ? err->message : "snapshot failed";
          if (err) g_error_free(err);
          st->done(Fail(Error::Text(text)));
          return;
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, st->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          st->done(Fail(Error::Text(std::string("write ") + st->path + ": " + cairo_status_to_string(status))));
          return;
        }
        st->done(Ok());
      },
      new State{path, std::move(done)});
}

// Starts no timer, unlike a real drop, so the files wait here until the page posts its drop
// message and OnDropMessage sends them on.
void WebWindow::SimulateNativeFiles(std::vector<std::string> files) { impl_->dragged_files = std::move(files); }

}  // namespace zentora::shell
