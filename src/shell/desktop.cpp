/*
 * Hands links and paths to the desktop through GIO and shows GTK's native file chooser. OpenURL
 * filters its input with IsWebURL, while OpenPath and RevealPath first turn a path into an
 * existing absolute one and then into a file URI, the form the launcher takes. RevealPath tries
 * the session bus first and falls back to launching a folder. These calls finish before they
 * return, but ShowFileDialog returns at once and reports through its callback. GLib errors become
 * Error values on the way out.
 */
#include "shell/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "base/strings.h"

namespace zentora::shell::desktop {

namespace fs = std::filesystem;

namespace {

// Takes ownership of `err` and frees it, so a caller must not touch it afterwards. A null `err`
// leaves just `what` as the message.
Error GError2(std::string_view what, GError* err) {
  std::string text(what);
  if (err) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return Error::Text(std::move(text));
}

Result<void> LaunchURI(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return Fail(GError2("open " + uri, err));
  return Ok();
}

Result<std::string> FileURI(const std::string& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return Fail(GError2("path " + path, err));
  std::string out(uri);
  g_free(uri);
  return out;
}

// A relative path is resolved against the process's working directory. The final clean-up works on
// the text alone, so "/a/./b" becomes "/a/b" and symbolic links stay unresolved.
Result<std::string> ExistingAbsolute(const std::string& path) {
  if (path.empty()) return Fail(Error::Text("path is empty"));
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return Fail(Error::Text("path " + path + ": " + ec.message()));
  // exists() also answers false when the check itself fails, so such a path is reported as missing
  // too.
  if (!fs::exists(p, ec)) return Fail(Error::Text("path does not exist: " + p.string()));
  return p.lexically_normal().string();
}

}  // namespace

bool IsWebURL(std::string_view url) {
  if (url.empty() || url != strings::TrimSpace(url)) return false;
  for (unsigned char c : url) {
    // The unsigned type matters: bytes of 0x80 and above would be negative in a signed char and
    // fail the first test, refusing non-ASCII text here.
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host &&
            *host;
  g_uri_unref(uri);
  return ok;
}

Result<void> OpenURL(const std::string& url) {
  if (!IsWebURL(url)) return Fail(Error::Text("only http and https links can be opened: " + url));
  return LaunchURI(url);
}

Result<void> OpenPath(const std::string& path) {
  auto abs = TRY(ExistingAbsolute(path));
  auto uri = TRY(FileURI(abs));
  return LaunchURI(uri);
}

Result<void> RevealPath(const std::string& path, bool select) {
  auto abs = TRY(ExistingAbsolute(path));
  auto uri = TRY(FileURI(abs));

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // Blocks the caller for up to 5000 ms while the file manager answers. The call consumes the
    // floating parameters, so only the reply and the bus reference need releasing here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        select ? "ShowItems" : "ShowFolders", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return Ok();
    }
  }
  // Either the connection or the call may have failed. The error is dropped, not returned, because
  // opening the folder below still can serve the request.
  if (err) g_error_free(err);

  fs::path folder(abs);
  std::error_code ec;
  // With `select`, "/srv/docs" opens "/srv", where the entry can be seen; without it, the folder
  // "/srv/docs" opens itself. A file leads to its parent either way.
  if (select || !fs::is_directory(folder, ec)) folder = folder.parent_path();
  auto folder_uri = TRY(FileURI(folder.string()));
  return LaunchURI(folder_uri);
}

void ShowFileDialog(GtkWindow* parent, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) {
  GtkFileChooserAction action =
      options.choose_directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_create_folders(chooser, options.create_directories);
  // The handler reads plain file names, which only local files have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, options.start_dir.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }

  struct State {
    std::function<void(Result<std::vector<std::string>>)> done;
    bool resolve_links;
  };
  // The dialog outlives this call, so what the handler needs is copied to the heap. The raw
  // pointer owns it until the response arrives.
  auto* state = new State{std::move(done), options.resolve_links};
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast. The state comes in through `data`, and the unique_ptr frees it on both branches.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<State> st(static_cast<State*>(data));
                     if (response != GTK_RESPONSE_ACCEPT) {
                       st->done(Fail(Error::Text(std::string(kDialogCancelled))));
                     } else {
                       std::vector<std::string> paths;
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         std::string p(static_cast<char*>(it->data));
                         if (st->resolve_links) {
                           std::error_code ec;
                           // When the links can't be resolved, for example because the file has
                           // just vanished, the path stays as the dialog gave it.
                           auto real = std::filesystem::canonical(p, ec);
                           if (!ec) p = real.string();
                         }
                         paths.push_back(std::move(p));
                         // The list and each string in it belong to the caller; `p` already holds
                         // its own copy.
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       st->done(std::move(paths));
                     }
                     // Drops the reference that gtk_file_chooser_native_new returned; the parent
                     // window does not own a native dialog.
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zentora::shell::desktop
