// What import sources read from outside: an S3 listing page, a remote error
// text made fit to show, a redirect's location, and keys folded into one
// level of a listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "services/fs/http_stream.h"
#include "services/fs/import_source.h"
#include "services/fs/s3_client.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = fs::parseS3ListPage(text)) {
    fs::S3Folder folder(fs::normalizeS3ListPrefix(page->next_token));
    for (const auto& o : page->objects) folder.Add(o.key, o.size, o.modified);
    for (const auto& item : folder.Take()) {
      if (!fs::acceptableEntryName(item.name)) std::abort();
    }
  }
  auto message = fs::sanitizeRemoteMessage(text);
  if (message.size() > fs::kMaxErrorMessage || !strings::ValidUTF8(message)) std::abort();
  for (unsigned char c : message) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  (void)fs::resolveRedirect("http://h:8080/dir/file?q=1", text);
  (void)fs::parseS3Time(text);
  return 0;
}
