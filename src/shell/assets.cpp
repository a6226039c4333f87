/*
 * Turns a request path into a file of the tree, with the headers' values that go with it. Lookup
 * first has CleanPath reduce the path to a plain tree key, then tries that key, a folder's
 * index.html and the root index.html in turn. What it returns are views into the map's keys and
 * the added bytes, so the tree has to outlive its results. The map has no lock: files are to be
 * added before requests are served from other threads.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace zentora::shell {

namespace {

// Gives -1 for a character that is not a hex digit, which CleanPath takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path without query or fragment, percent-decoded, without the
// leading "/"; nothing when it is malformed or tries to leave the tree.
std::optional<std::string> CleanPath(std::string_view request_path) {
  // Cut before decoding, so an encoded question mark stays part of the name: "/a%3Fb?x" gives
  // "a?b".
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string out;
  for (size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" the index is 1 and 1 + 2 reaches the size 3, so the
      // path is refused.
      if (i + 2 >= request_path.size()) return std::nullopt;
      int hi = HexValue(request_path[i + 1]), lo = HexValue(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char d = static_cast<char>(hi * 16 + lo);
      // A decoded separator would create a path segment the request did not show, so it is refused
      // here. "%2E" gives 2 * 16 + 14 = 46, a dot, and passes.
      if (d == '/' || d == '\\' || d == '\0') return std::nullopt;
      out += d;
      i += 2;
    } else if (c == '\\' || c == '\0') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  std::string joined;
  // Segments are checked after decoding, so "%2e%2e" is caught as "..". Empty and "." segments
  // drop out: "//a/./b" becomes "a/b", and "/" becomes the empty string.
  for (const auto& part : strings::Split(out, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace

std::string_view CacheControlFor(std::string_view name) {
  auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base == "index.html") return "no-cache";
  // The bundler's output folder and names: "assets/<name>-<8 characters of
  // base64url hash>.<ext>".
  constexpr size_t kHashLength = 8;
  const auto dot = base.rfind('.');
  // The dot must lie beyond position 8, or the index of the hyphen would wrap below zero. In
  // "index-DsZ3_x9q.js" the dot is at 14, the hyphen at 14 - 8 - 1 = 5 and the hash fills 6 to 13.
  if (name.starts_with("assets/") && dot != std::string_view::npos && dot > kHashLength &&
      base[dot - kHashLength - 1] == '-') {
    bool hashed = true;
    for (char c : base.substr(dot - kHashLength, kHashLength)) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      hashed = hashed && ok;
    }
    if (hashed) return "public, max-age=31536000, immutable";
  }
  return "public, max-age=3600";
}

// Adding a path again replaces the earlier bytes.
void AssetTree::Add(std::string path, std::string_view data) { files_[std::move(path)] = data; }

std::optional<Asset> AssetTree::Lookup(std::string_view request_path) const {
  auto path = CleanPath(request_path);
  if (!path) return std::nullopt;
  auto find = [this](const std::string& p) -> std::optional<Asset> {
    auto it = files_.find(p);
    if (it == files_.end()) return std::nullopt;
    // The name is taken from the map's key and not from the local path, so it stays valid after
    // Lookup returns.
    return Asset{it->second, ContentType(it->first), it->first};
  };
  if (path->empty()) return find("index.html");
  if (auto hit = find(*path)) return hit;
  if (auto hit = find(*path + "/index.html")) return hit;
  auto slash = path->rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
  // "/console/account" has no dot in its last segment and gets the page, while a missing
  // "/assets/app.js" gives nothing, so a script request is not answered with HTML.
  if (last.find('.') == std::string_view::npos) return find("index.html");
  return std::nullopt;
}

std::string_view AssetTree::ContentType(std::string_view name) {
  // The size is written out, so adding an entry means raising it too.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},
  }};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the last extension counts, in lower case: "LOGO.PNG" is image/png, while "a.tar.gz" is
  // looked up as ".gz" and falls back to the generic type.
  auto ext = strings::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace zentora::shell
