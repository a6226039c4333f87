// The reference of bench/startup.sh: the least a GTK 3 + WebKitGTK window can
// do — show a tiny page from memory and take one message from its script —
// writing the same mark the client writes at the page's first bound call
// (ZENTORA_FIRST_CALL_MARK: wall-clock nanoseconds), then staying idle until
// it is killed, so its memory can be read the same way. With
// ZENTORA_BENCH_PAGE naming an HTML file, that page is shown instead (the
// bare React page bench/bare_react_page.mjs builds).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Quorrel</title></head>"
    "<body><h1>登录你的工作空间</h1>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready');</script></body></html>";

void WriteMark() {
  const char* file = std::getenv("ZENTORA_FIRST_CALL_MARK");
  if (!file || !*file) return;
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string tmp = std::string(file) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(now));
    std::fclose(f);
    std::rename(tmp.c_str(), file);
  }
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool marked = false;
  if (marked) return;
  marked = true;
  WriteMark();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string page = kPage;
  if (const char* file = std::getenv("ZENTORA_BENCH_PAGE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file);
      return 1;
    }
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
