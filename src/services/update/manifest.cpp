/*
 * Derives manifest addresses and brings extensions and checksums into the form the service
 * compares, without I/O or shared state. A test address is made by swapping the last path segment,
 * else by swapping the text's ending, else by taking the built-in one.
 */
#include "services/update/manifest.h"

#include <optional>

#include "base/strings.h"
#include "base/url.h"

namespace zentora::update {

std::string_view PlatformKey() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
#error "unsupported processor architecture"
#endif
}

std::string BuiltinTestManifestURL() {
  return strings::ReplaceAll(kBuiltinManifestURL, "update.json", "update-test.json");
}

namespace {

// The URL with its path's last segment replaced by "update-test.json" (the
// path kept as written up to there); nothing when it is not an absolute URL
// with a host.
std::optional<std::string> ReplacePathFile(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  url::URL u = *parsed;
  // Searching the escaped path keeps an encoded slash ("%2F") from counting as a separator.
  // "/v3/update.json" is cut to "/v3/" before the new name is added.
  const std::string escaped = u.EscapedPath();
  const auto slash = escaped.rfind('/');
  std::string dir = slash == std::string::npos ? std::string("/") : escaped.substr(0, slash + 1);
  dir.append("update-test.json");
  auto path = url::PathUnescape(dir);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  u.raw_path = std::move(dir);
  return u.String();
}

}  // namespace

std::string ToTestManifestURL(std::string_view url) {
  if (auto replaced = ReplacePathFile(url)) return *replaced;
  // Serves texts without scheme or host, such as "conf/update.json"; 11 is the length of
  // "update.json".
  if (url.size() >= 11 && url.ends_with("update.json")) {
    return std::string(url.substr(0, url.size() - 11)) + "update-test.json";
  }
  return BuiltinTestManifestURL();
}

std::string FileExtByURL(std::string_view url) {
  auto lower = strings::ToLower(url);
  if (auto q = lower.find('?'); q != std::string::npos) lower.resize(q);
  // Tried before the last-dot rule, which would turn "a.tar.gz" into ".gz".
  for (std::string_view ending : {".tar.gz", ".dmg", ".zip", ".exe", ".pkg"}) {
    if (lower.ends_with(ending)) return std::string(ending);
  }
  auto dot = lower.rfind('.');
  if (dot == std::string::npos) return "";
  // In "/v1.2/setup" the last dot belongs to a folder, so there is no extension.
  if (lower.find_first_of("/\\", dot) != std::string::npos) return "";
  return lower.substr(dot);
}

std::string NormalizeChecksum(std::string_view checksum) {
  auto c = strings::ToLower(strings::TrimSpace(checksum));
  if (c.starts_with("sha256:")) c.erase(0, 7);
  return c;
}

}  // namespace zentora::update
