#include "services/update/manifest.h"

#include <curl/curl.h>

#include <memory>

#include "base/strings.h"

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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> ReplacePathFile(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::string path = raw ? raw : "";
  curl_free(raw);
  std::string dir = path;
  if (!dir.empty() && !dir.ends_with('/')) dir = dir.substr(0, dir.rfind('/') + 1);
  if (!dir.ends_with('/')) dir += '/';
  dir += "update-test.json";
  if (curl_url_set(u.get(), CURLUPART_PATH, dir.c_str(), 0) != CURLUE_OK) return std::nullopt;
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::string out = raw ? raw : "";
  curl_free(raw);
  return out;
}

}  // namespace

std::string ToTestManifestURL(std::string_view url) {
  if (auto replaced = ReplacePathFile(url)) return *replaced;
  if (url.size() >= 11 && url.ends_with("update.json")) {
    return std::string(url.substr(0, url.size() - 11)) + "update-test.json";
  }
  return BuiltinTestManifestURL();
}

std::string FileExtByURL(std::string_view url) {
  auto lower = strings::ToLower(url);
  if (auto q = lower.find('?'); q != std::string::npos) lower.resize(q);
  for (std::string_view ending : {".tar.gz", ".dmg", ".zip", ".exe", ".pkg"}) {
    if (lower.ends_with(ending)) return std::string(ending);
  }
  auto dot = lower.rfind('.');
  if (dot == std::string::npos) return "";
  if (lower.find_first_of("/\\", dot) != std::string::npos) return "";
  return lower.substr(dot);
}

std::string NormalizeChecksum(std::string_view checksum) {
  auto c = strings::ToLower(strings::TrimSpace(checksum));
  if (c.starts_with("sha256:")) c.erase(0, 7);
  return c;
}

}  // namespace zentora::update
