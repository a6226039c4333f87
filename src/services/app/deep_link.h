// Deep links ("quorrel-desktop://...") from the command line, at the first
// launch and handed over by a second launch, and showing the application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentora::shell {
class Host;
}

namespace zentora::app {

inline constexpr char kDeepLinkScheme[] = "quorrel-desktop";
// The longest deep link taken; every route of the front end fits easily.
inline constexpr size_t kMaxDeepLinkBytes = 4096;

// The trimmed text when it is at most kMaxDeepLinkBytes long, parses as a URL
// (base/url) whose query decodes, and has the scheme "quorrel-desktop" in any
// case; otherwise a failure that says why (empty, too long, a control
// character, a malformed percent escape, host or port, no scheme, another
// scheme). The link is the trimmed text itself, not a re-encoded URL.
Result<std::string> CheckDeepLink(std::string_view text);

// CheckDeepLink's link, or nothing.
std::optional<std::string> ParseDeepLink(std::string_view text);

// The first argument that ParseDeepLink accepts.
std::optional<std::string> DeepLinkFromArgs(const std::vector<std::string>& args);

// Shows the application and its windows and gives them the focus, when there
// is one (`host` not null).
void ShowApplication(shell::Host* host);

// Emits a deep link as "app:deep-link" after showing the application, when it
// parses and there is an application.
void EmitDeepLink(shell::Host* host, std::string_view text);

// The application's launched-with-URL listener.
void OnLaunchedWithURL(shell::Host* host, const std::string& url);

// The single-instance lock's second-launch callback: emits the first deep
// link among the arguments (the program path included), then shows the
// application whether or not one was found.
void OnSecondLaunch(shell::Host* host, const std::vector<std::string>& args, const std::string& working_dir,
                    const std::string& data);

}  // namespace zentora::app
