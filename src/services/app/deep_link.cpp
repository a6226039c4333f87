/*
 * Links from a URL launch and from a second launch's arguments both pass CheckDeepLink before they
 * reach the page. ParseDeepLink drops the reason for a refusal, so scanning ordinary arguments
 * logs nothing, while EmitDeepLink logs it as a warning. Nothing is kept between calls, and a null
 * host turns showing and emitting into no-ops.
 */
#include "services/app/deep_link.h"

#include "base/strings.h"
#include "base/url.h"
#include "binding/host.h"
#include "internal/logger/logger.h"
#include "services/app/events.h"

namespace zentora::app {

Result<std::string> CheckDeepLink(std::string_view text) {
  auto trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return Fail(Error::Text("deep link is empty"));
  // Counted in bytes after trimming and before parsing: 4096 pass, 4097 fail, and outer spaces use
  // up none of it.
  if (trimmed.size() > kMaxDeepLinkBytes) {
    return Fail(Error::Text("deep link is longer than " + std::to_string(kMaxDeepLinkBytes) + " bytes"));
  }
  auto parsed = url::Parse(trimmed);
  if (!parsed) return Fail(parsed.error().Wrap("deep link is not a URL"));
  // The URL grammar keeps a query as written; a link's query must still
  // decode.
  if (auto query = url::QueryUnescape(parsed->raw_query); !query) {
    return Fail(query.error().Wrap("deep link is not a URL"));
  }
  if (parsed->scheme.empty()) return Fail(Error::Text("deep link has no scheme"));
  if (!strings::EqualFold(parsed->scheme, kDeepLinkScheme)) {
    return Fail(Error::Text("deep link scheme is not " + std::string(kDeepLinkScheme)));
  }
  return std::string(trimmed);
}

std::optional<std::string> ParseDeepLink(std::string_view text) {
  auto link = CheckDeepLink(text);
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::optional<std::string> DeepLinkFromArgs(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (auto link = ParseDeepLink(arg)) return link;
  }
  return std::nullopt;
}

void ShowApplication(shell::Host* host) {
  if (host) host->Show();
}

void EmitDeepLink(shell::Host* host, std::string_view text) {
  // Checked before the host, so a refused link is logged even when there is no application.
  auto link = CheckDeepLink(text);
  if (!link) {
    logger::Warn("deep_link_refused", {{"error", link.error().Text()}});
    return;
  }
  if (!host) return;
  host->Show();
  shell::Emit(host, kEventDeepLink, *link);
}

void OnLaunchedWithURL(shell::Host* host, const std::string& url) { EmitDeepLink(host, url); }

void OnSecondLaunch(shell::Host* host, const std::vector<std::string>& args, const std::string&, const std::string&) {
  if (auto link = DeepLinkFromArgs(args)) EmitDeepLink(host, *link);
  ShowApplication(host);
}

}  // namespace zentora::app
