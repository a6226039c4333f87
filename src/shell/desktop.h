// The desktop around the window: the system browser, default programs, the
// file manager and the native file dialogs. Links and paths are handed to the
// desktop's launcher as URIs, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "binding/host.h"

typedef struct _GtkWindow GtkWindow;

namespace zentora::shell::desktop {

// Whether `url` is an absolute http or https link with a host: the only
// links that leave the application for the system browser.
bool IsWebURL(std::string_view url);

// Opens an http or https link in the default browser; anything else fails.
Result<void> OpenURL(const std::string& url);

// Opens an existing local file or folder with its default program.
Result<void> OpenPath(const std::string& path);

// Shows an existing path in the file manager through the session bus's
// org.freedesktop.FileManager1 (ShowItems to select it, ShowFolders to open
// it); without that service, opens the folder (the parent when selecting).
Result<void> RevealPath(const std::string& path, bool select);

// Shows the native open-file or open-folder dialog; must run on the UI
// thread. `done` runs there later with the chosen paths, or the failure
// kDialogCancelled.
void ShowFileDialog(GtkWindow* parent, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done);

}  // namespace zentora::shell::desktop
