// The front-end file tree carried inside the executable and served at "/".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zentora::shell {

struct Asset {
  std::string_view data;
  std::string_view content_type;
  std::string_view name;  // the file's path in the tree ("assets/app-1a2B3c4D.js")
};

// The Cache-Control value a file of the tree is served with: a year and
// immutable for the bundler's names that carry a content hash
// ("assets/index-DsZ3_x9q.js"),
// no-cache for index.html (it names the hashed files of the current build),
// an hour for anything else.
std::string_view CacheControlFor(std::string_view name);

class AssetTree {
 public:
  // Adds a file under its path relative to the tree's root ("index.html",
  // "assets/app.js"); the bytes must outlive the tree.
  void Add(std::string path, std::string_view data);

  // The file for a request path ("/", "/assets/app.js", "/files?x=1"):
  // "/" and folders give their index.html; a path whose last segment has no
  // extension and names no file gives the root index.html, so the page's own
  // routes survive a reload. Nothing for "..", encoded slashes or unknown
  // files with an extension.
  std::optional<Asset> Lookup(std::string_view request_path) const;

  size_t size() const { return files_.size(); }

  // The content type served for a file name, by extension.
  static std::string_view ContentType(std::string_view name);

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The tree linked into this executable by the embedding step of the build.
const AssetTree& EmbeddedAssets();

}  // namespace zentora::shell
