/*
 * Decides which names can stand as one path element, and how a refused one is shown. The local and
 * cloud checks share NeverAName; only the local one also refuses the other control characters.
 */
#include "services/fs/names.h"

#include <cstdio>

#include "internal/apperr/apperr.h"

namespace zentora::fs {
namespace {

// Bytes from 0x80 up are not control characters, so UTF-8 text passes.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Empty, ".", "..", or holding "/" or NUL: no file system takes it as one
// element of a path.
bool NeverAName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
  return name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos;
}

}  // namespace

std::string quotedName(std::string_view name) {
  std::string out = "“";
  for (unsigned char c : name) {
    if (IsControl(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "”";
}

Result<void> checkLocalName(std::string_view name) {
  bool control = false;
  for (unsigned char c : name) control = control || IsControl(c);
  if (NeverAName(name) || control) {
    return Fail(Error::Coded(apperr::kInvalidInput, "名称" + quotedName(name) + "不能用作本地文件名"));
  }
  return Ok();
}

Result<void> checkCloudName(std::string_view name) {
  if (NeverAName(name))
    return Fail(Error::Coded(apperr::kInvalidInput, "名称" + quotedName(name) + "不能用作网盘文件名"));
  return Ok();
}

bool hasParentElement(std::string_view path) {
  size_t start = 0;
  // Compares whole elements: "a/../b" matches, "a..b" does not. `<=` allows the empty element
  // after a trailing slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace zentora::fs
