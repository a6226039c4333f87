// Moving file bytes between the local disk and a region's file server: a
// resumable ranged download, an upload in one request after a reachability
// probe, and an upload in 4 MiB blocks that resumes from the blocks the
// server already holds for the upload's checksum.
//
// Progress is reported on the caller's thread. A cancellation of the
// caller's context met anywhere in a transfer comes back as the
// cancellation itself (never wrapped, never a coded error), so that the
// transfer engine tells a pause or cancel from a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/fs/fs_service.h"
#include "services/fs/types.h"

namespace zentora::fs {

inline constexpr int64_t kBlockSize = 4 * 1024 * 1024;
inline constexpr int64_t kBlockThreshold = 10 * 1024 * 1024;
// The pieces a transfer's body moves in: each received piece of a download
// is written to its partial file as it comes, so the partial always holds
// every byte received and reported.
inline constexpr size_t kTransferBufferSize = 512 * 1024;

// Downloads the remote file to the local path. The bytes go to a partial
// file beside it (the local path plus ".part") with a record of what it
// belongs to (the file server's address of the file, the space, the file's
// size and the server's validator, ETag or Last-Modified). A later call
// resumes that partial with a range request guarded by If-Range only when
// the record names the same file; a partial of another file, or of another
// version of it, is dropped and the download starts again at byte 0. A
// reply that does not start at the offset asked for is refused, the
// finished file's size is checked, and only a complete file is renamed
// onto the local path. A file already at the local path is replaced whole
// at that moment and never written into.
Result<void> DownloadFile(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                          std::string_view remotePath, std::string_view localPath, std::string_view scopeType,
                          int64_t teamID, ProgressReporter* reporter);

// Uploads the local file: under 10 MiB in one request, else in 4 MiB
// blocks under `checksum` (trimmed; a fresh one when empty). A later call
// with the same checksum skips the blocks the server lists as written.
Result<void> UploadFileWithChecksum(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                                    std::string_view localPath, std::string_view remotePath, std::string_view scopeType,
                                    int64_t teamID, std::string_view checksum, ProgressReporter* reporter);

// Reads up to `max` bytes into `buf`; 0 means the end of the stream.
using StreamReader = std::function<Result<size_t>(char* buf, size_t max)>;

// The upload protocol fed from a stream of exactly `size` bytes; the caller
// has done the addressing. A stream shorter or longer than `size` fails
// with 1002 "源文件大小与实际内容不一致".
Result<void> uploadFromReader(const Context& ctx, FsService* service, const TokenCacheKey& key, std::string_view line,
                              std::string_view remotePath, std::string_view checksum, int64_t size,
                              const StreamReader& reader, ProgressReporter* reporter);

// ---------------------------------------------------------------- pieces

// A block's reply: which blocks the server holds for the checksum.
struct UploadInfo {
  std::map<std::string, bool> blkWritten;
  ZJSON_FIELDS(UploadInfo, blkWritten)
};
struct UploadResponse {
  int64_t code = 0;
  std::string msg;
  UploadInfo info;
  ZJSON_FIELDS(UploadResponse, code, msg, info)
};

// Marks the blocks the reply lists (flag true, index in range, not yet
// done) and then the current one, adding each newly marked block's length
// to `uploaded`; the new count.
int64_t applyUploadedBlocks(std::vector<bool>& done, const UploadResponse& reply, int64_t current, int64_t blockSize,
                            int64_t totalSize, int64_t uploaded);

// The total after the last "/" of a Content-Range value; nothing when it is
// empty, "*", not a whole number or negative.
std::optional<int64_t> parseContentRangeTotal(std::string_view value);

// "bytes <start>-<end>/<total|*>".
struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;
  std::optional<int64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// 32 lowercase hexadecimal digits from the secure random source (the time
// in nanoseconds when that fails).
std::string randomChecksumLikeMD5();

// "host:port" of a URL for the reachability probe (80 for http and 443 for
// https when the URL names no port; an IPv6 host in brackets).
Result<std::string> uploadDialAddress(std::string_view url);

// Looks the URL's server up and opens and closes a TCP connection to it,
// both within `timeout` and under the caller's context; the caller's
// cancellation as it is, otherwise 1003 "网络连接不可用，请检查网络后重试"
// (1003 "网络异常，请稍后再试" when no address can be formed).
Result<void> ensureUploadConnectivity(const Context& ctx, std::string_view url, std::chrono::milliseconds timeout,
                                      NameResolver& resolver);

// The partial file of a download to `local`.
std::filesystem::path partialDownloadPath(const std::filesystem::path& local);

// What a partial download belongs to, kept beside the partial file.
struct PartialDownloadInfo {
  std::string source;  // the file server's URL of the file
  int64_t domain = 0;
  std::string scope;
  int64_t scopeId = 0;
  int64_t size = -1;  // the whole file's size; -1 when the server did not say
  std::string etag;
  std::string lastModified;
  ZJSON_FIELDS(PartialDownloadInfo, source, domain, scope, scopeId, size, etag, lastModified)
};

// The record of the partial download to `local`.
std::filesystem::path partialDownloadInfoPath(const std::filesystem::path& local);

}  // namespace zentora::fs
