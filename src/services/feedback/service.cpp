/*
 * Collects a user's problem report and sends it as an event with attachments. Screenshots come in
 * two steps: SelectScreenshots records the paths picked in the dialog, and LoadScreenshot reads
 * only recorded paths and returns Base64, which comes back to Submit in its options. Submit checks
 * the input, decodes the images, has BuildLogAttachment zip the redacted end of today's log, then
 * captures the event and waits for the flush. The log is streamed through RedactedTail while
 * libzip closes the archive. A failed step ends the submission with an error, so no partial report
 * is sent.
 */
#include "services/feedback/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "binding/host.h"
#include "internal/dialogutil/dialogutil.h"
#include "internal/redact/redact.h"

namespace zentora::feedback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEventMessage = "客户端问题反馈";

// Plain text replacement, not printf: a percent sign in a file name is not read as a format
// directive.
std::string Format(std::string_view pattern, std::string_view value) {
  return strings::ReplaceAll(pattern, "%s", value);
}

// From the last dot on, in lower case: "shot.PNG" gives ".png" and "a.tar.gz" gives ".gz".
std::string Extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return strings::ToLower(name.substr(dot));
}

bool IsImageExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp" || ext == ".bmp";
}

// Unicode code points of a UTF-8 text; a stray byte counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Skips bytes whose top two bits are 10, the mark of a UTF-8 continuation byte: "截图" has six
    // bytes, four of them continuations, and counts as 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Base64 without padding: the strict decoder after padding it out.
std::optional<std::string> DecodeRawBase64(std::string_view text) {
  // This is the second attempt, after the strict decoder has refused the text, so padding that is
  // already there cannot be mended here.
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  size_t chars = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') ++chars;
  }
  // Four characters carry three bytes; one left over holds only 6 bits, less than a byte, so no
  // padding can complete it.
  if (chars % 4 == 1) return std::nullopt;
  std::string padded(text);
  // 6 characters get two "=", 7 get one and 8 get none. Line breaks were left out of the count but
  // stay in the text.
  padded.append((4 - chars % 4) % 4, '=');
  return encoding::Base64Decode(padded);
}

// Decodes one screenshot and checks its type and size. `position` counts from 1 and serves only to
// name an unnamed picture, "screenshot-1.png" for the first.
Result<sentryreport::Attachment> ScreenshotAttachment(const Screenshot& shot, size_t position) {
  std::string name(strings::TrimSpace(shot.Filename));
  if (name.empty()) name = "screenshot-" + std::to_string(position) + ".png";
  std::string type = strings::ToLower(strings::TrimSpace(shot.ContentType));
  // Without a declared type the name decides; an unknown extension gives
  // "application/octet-stream", which the next check refuses.
  if (type.empty()) type = ContentTypeByName(name);
  if (!type.starts_with("image/")) return Fail(Error::Text(Format("截图 %s 不是图片文件", name)));

  std::string_view data = strings::TrimSpace(shot.DataBase64);
  // Drops the head of a data URL, so "data:image/png;base64,AAAA" leaves "AAAA". Nothing after the
  // comma means no decoding is tried, and the picture is reported as undecodable.
  if (auto comma = data.find(','); comma != std::string_view::npos && comma > 0 && data.starts_with("data:")) {
    data = data.substr(comma + 1);
  }
  std::optional<std::string> bytes;
  if (!data.empty()) {
    bytes = encoding::Base64Decode(data);
    if (!bytes) bytes = DecodeRawBase64(data);
  }
  if (!bytes) return Fail(Error::Text(Format("截图 %s 解码失败", name)));
  if (bytes->empty()) return Fail(Error::Text(Format("截图 %s 内容为空", name)));
  // The limit applies to the decoded bytes, not to the Base64 text, which is about a third longer.
  if (bytes->size() > kMaxScreenshotBytes) return Fail(Error::Text(Format("截图 %s 超过 5MB 上限", name)));
  return sentryreport::Attachment{name, type, std::move(*bytes)};
}

std::string LocalDate(std::chrono::system_clock::time_point now) {
  // The date follows the machine's local time zone; eight digits and the terminator fit the
  // buffer.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// A zip entry source that reads a log file from an offset, at most a given
// number of bytes, line by line, and yields every line redacted. libzip
// pulls from it while it finishes the archive, so the tail is never held
// whole in memory.
class RedactedTail {
 public:
  // Takes over `fd`, which the destructor closes. libzip holds a bare pointer to this object, so
  // it must outlive the closing or discarding of the archive.
  RedactedTail(int fd, fs::path path, uint64_t limit) : fd_(fd), path_(std::move(path)), left_(limit) {
    zip_error_init(&error_);
  }
  ~RedactedTail() {
    if (fd_ >= 0) ::close(fd_);
    zip_error_fini(&error_);
  }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<RedactedTail*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_READ:
        return self->Read(static_cast<char*>(data), len);
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return -1;
        // No field is marked valid: redaction may change the length of lines, so the size is
        // unknown until all have been read.
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by the caller
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip has to take the entry in one forward pass.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // The read failure, if one ended the entry.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Fills `out` from pending_, fetching a new line whenever that is used up. A line longer than
  // the space left is carried over to the next call through pos_. Fewer bytes than asked, or 0,
  // mean the end; -1 means a read error.
  zip_int64_t Read(char* out, zip_uint64_t len) {
    zip_uint64_t given = 0;
    while (given < len) {
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
        if (!NextLine()) {
          if (failure_) {
            zip_error_set(&error_, ZIP_ER_READ, read_errno_);
            return -1;
          }
          break;
        }
      }
      size_t n = std::min<size_t>(len - given, pending_.size() - pos_);
      std::memcpy(out + given, pending_.data() + pos_, n);
      pos_ += n;
      given += n;
    }
    return static_cast<zip_int64_t>(given);
  }

  // Puts the next redacted line into pending_; false at the end.
  bool NextLine() {
    // Collects pieces until a newline turns up, so a line cut by a chunk border is redacted whole:
    // "ab" at the end of one chunk and "cd" at the start of the next give "abcd".
    std::string line;
    bool found = false;
    while (true) {
      if (head_ < raw_.size()) {
        auto nl = raw_.find('\n', head_);
        if (nl != std::string::npos) {
          line.append(raw_, head_, nl - head_);
          head_ = nl + 1;
          found = true;
          break;
        }
        line.append(raw_, head_, std::string::npos);
        head_ = raw_.size();
      }
      if (eof_) break;
      Fill();
      if (failure_) return false;
    }
    // `found` tells a blank line, which is passed on, from the end of the input. A last line
    // without a newline still counts.
    if (!found && line.empty()) return false;
    if (line.ends_with('\r')) line.pop_back();
    pending_ = redact::LogLine(line);
    return true;
  }

  // Replaces the chunk in raw_. NextLine calls it only once the old chunk is used up, so clearing
  // loses nothing.
  void Fill() {
    raw_.clear();
    head_ = 0;
    if (left_ == 0) {
      eof_ = true;
      return;
    }
    // left_ caps the total: with 100 KiB left and full reads, the chunks are 64 KiB and then 36
    // KiB.
    raw_.resize(std::min<uint64_t>(left_, 64 * 1024));
    while (true) {
      ssize_t n = ::read(fd_, raw_.data(), raw_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The failure is kept twice: the errno for libzip's own error, and failure_ with the path
        // for the message BuildLogAttachment returns.
        read_errno_ = errno;
        failure_ = paths::SystemError("read", path_, errno);
        raw_.clear();
        return;
      }
      raw_.resize(static_cast<size_t>(n));
      left_ -= static_cast<uint64_t>(n);
      // The file may end before left_ runs out, as it does when the log is shorter than the limit.
      if (n == 0) eof_ = true;
      return;
    }
  }

  int fd_;
  fs::path path_;
  // Bytes that may still be read from the file, counted before redaction.
  uint64_t left_;
  std::string raw_;
  size_t head_ = 0;
  bool eof_ = false;
  // The redacted line being handed out; pos_ is how much of it has gone.
  std::string pending_;
  size_t pos_ = 0;
  std::optional<Error> failure_;
  int read_errno_ = 0;
  zip_error_t error_;
};

Error ZipFailure(zip_t* za) { return Error::Text(zip_strerror(za)); }

// Reads a whole libzip buffer source after its archive was closed.
Result<std::string> SourceBytes(zip_source_t* src) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_open(src) != 0) return Fail(Error::Text(zip_error_strerror(zip_source_error(src))));
  std::string out;
  // The size only saves reallocations; the loop reads to the end whether or not it is known.
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      // The error text is copied before the source is closed.
      auto e = Error::Text(zip_error_strerror(zip_source_error(src)));
      zip_source_close(src);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace

std::string ContentTypeByName(std::string_view name) {
  auto ext = Extension(name);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return "application/octet-stream";
}

// Chosen at compile time; a build for another processor stops with an error.
std::string_view Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
#error "unsupported processor architecture"
#endif
}

// Zips the end of the log, at most kMaxLogTailBytes before redaction, into an in-memory archive
// with one entry. A blank path or a missing file gives an empty optional, since having no log
// today is no error; other failures are returned.
Result<std::optional<LogAttachment>> BuildLogAttachment(const fs::path& today,
                                                        std::chrono::system_clock::time_point now) {
  if (strings::TrimSpace(today.string()).empty()) return std::optional<LogAttachment>();
  int fd = ::open(today.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<LogAttachment>();
    return Fail(paths::SystemError("open", today, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Fail(paths::SystemError("stat", today, err));
  }
  auto size = static_cast<uint64_t>(st.st_size);
  // Only an oversized file is positioned: one 100 bytes over the limit is read from offset 100,
  // which may fall in the middle of a line.
  if (size > kMaxLogTailBytes && ::lseek(fd, static_cast<off_t>(size - kMaxLogTailBytes), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(paths::SystemError("seek", today, err));
  }
  // `tail` owns the descriptor from here on, so the returns below do not close it. Its limit also
  // holds when the log grows while it is read.
  RedactedTail tail(fd, today, kMaxLogTailBytes);

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!buffer) {
    auto e = Error::Text(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return Fail(e);
  }
  // The opened archive takes one reference and gives it up on closing; this second one, released
  // by `keep`, lets the buffer outlive it.
  zip_source_keep(buffer);  // read back after the archive is closed
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, zip_source_free);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &zerr);
  if (!za) {
    auto e = Error::Text(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return Fail(e);
  }
  zip_error_fini(&zerr);

  std::string entry = today.filename().string();
  zip_source_t* lines = zip_source_function(za, RedactedTail::Callback, &tail);
  zip_int64_t idx = lines ? zip_file_add(za, entry.c_str(), lines, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    auto e = ZipFailure(za);
    // Once added, the entry source belongs to the archive; after a failed add it is still ours to
    // free.
    if (lines) zip_source_free(lines);
    zip_discard(za);
    return Fail(e);
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), std::chrono::system_clock::to_time_t(now), 0);
  // The log is read here, through the callback, not when the entry was added. A failed close
  // leaves the archive allocated, hence the discard, and the reader's own error is preferred
  // because it names the file.
  if (zip_close(za) != 0) {
    auto e = tail.failure() ? *tail.failure() : ZipFailure(za);
    zip_discard(za);
    return Fail(e);
  }
  auto bytes = TRY(SourceBytes(buffer));

  LogAttachment out;
  out.attachment = {"zentora-logs-" + LocalDate(now) + ".zip", "application/zip", std::move(bytes)};
  struct stat again {};
  // Uses the size after the read, so a log that outgrew the limit meanwhile counts as truncated;
  // if stat fails, the flag is false.
  out.truncated = ::stat(today.c_str(), &again) == 0 && static_cast<uint64_t>(again.st_size) > kMaxLogTailBytes;
  return std::optional<LogAttachment>(std::move(out));
}

Service::Service(std::shared_ptr<logger::FileLogger> app_log, std::string version, Options options)
    : app_log_(std::move(app_log)), version_(std::move(version)), options_(std::move(options)) {
  // Guarantees a record of chosen paths, so the methods below use it without a null check.
  if (!options_.chosen) options_.chosen = std::make_shared<dialogutil::UserChosenPaths>();
}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::FileLogger> app_log, std::string version,
                                    std::shared_ptr<shell::Host> host, std::shared_ptr<sentryreport::Client> client,
                                    std::shared_ptr<dialogutil::UserChosenPaths> chosen) {
  Options options;
  options.host = std::move(host);
  // Submit asks for its client through a function at the time of sending; here that function
  // returns the same one each time.
  options.client = [client = std::move(client)] { return client; };
  options.chosen = std::move(chosen);
  return std::make_shared<Service>(std::move(app_log), std::move(version), std::move(options));
}

Result<std::vector<std::string>> Service::SelectScreenshots(const Context& ctx) {
  auto* host = options_.host.get();
  if (!host) return Fail(Error::Text("application not ready"));
  if (auto live = ctx.Err(); !live) return Fail(live.error());
  shell::FileDialogOptions options;
  options.title = "选择截图";
  options.multiple = true;
  options.create_directories = false;
  options.filters = {{"图片", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.bmp"}}};
  auto chosen = host->OpenFileDialog(options);
  // Tested before the general error check, so closing the dialog gives an empty list and not a
  // failure.
  if (dialogutil::IsCancelled(chosen)) return std::vector<std::string>{};
  if (!chosen) return Fail(chosen.error());
  // Without this record LoadScreenshot would refuse the very paths returned here.
  options_.chosen->Record(*chosen);
  return std::move(*chosen);
}

Result<Screenshot> Service::LoadScreenshot(const std::string& raw_path) {
  std::string path(strings::TrimSpace(raw_path));
  if (path.empty()) return Fail(Error::Text("请选择图片文件"));
  std::string name = fs::path(path).filename().string();
  if (!IsImageExtension(Extension(name))) return Fail(Error::Text("仅支持 png / jpg / jpeg / gif / webp / bmp 图片"));
  // Only a file the user handed over (picked or dropped) is read.
  if (!options_.chosen->WasChosen(path)) return Fail(Error::Text("请通过选择或拖入添加截图"));

  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // turns such a file away. That test uses the descriptor, so it judges the file actually opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(paths::SystemError("open", path, errno).Wrap("读取图片失败"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::Text("读取图片失败: 不是普通文件"));
  }
  std::string bytes;
  // One byte more than allowed: a read that fills the buffer proves the file too large without
  // reading the rest.
  const size_t limit = kMaxScreenshotBytes + 1;
  bytes.resize(limit);
  size_t got = 0;
  // read() may return less than asked, so it is repeated until the buffer is full or the file
  // ends.
  while (got < limit) {
    ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("read", path, err).Wrap("读取图片失败"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (bytes.empty()) return Fail(Error::Text("图片内容为空"));
  if (bytes.size() > kMaxScreenshotBytes) return Fail(Error::Text("图片超过 5MB 上限"));
  return Screenshot{name, ContentTypeByName(name), encoding::Base64Encode(bytes)};
}

// The cheap checks on text and picture count come before any decoding or file reading. Success is
// returned only after the client reports the event flushed, not merely captured.
Result<SubmitResult> Service::Submit(const Context& ctx, const SubmitOptions& options) {
  std::string description(strings::TrimSpace(options.Description));
  if (description.empty()) return Fail(Error::Text("请填写问题描述"));
  if (CodePoints(description) > kMaxDescriptionChars) {
    return Fail(Error::Text("问题描述过长，最多 " + std::to_string(kMaxDescriptionChars) + " 字"));
  }
  if (options.Screenshots.size() > kMaxScreenshots) {
    return Fail(Error::Text("截图数量过多，最多 " + std::to_string(kMaxScreenshots) + " 张"));
  }

  std::vector<sentryreport::Attachment> attachments;
  for (size_t i = 0; i < options.Screenshots.size(); ++i) {
    attachments.push_back(TRY(ScreenshotAttachment(options.Screenshots[i], i + 1)));
  }

  std::optional<LogAttachment> log;
  // A missing log file leaves `log` empty and the report goes out without it; an unreadable one
  // stops the submission.
  if (options.IncludeLogs && app_log_) {
    auto built = BuildLogAttachment(app_log_->Path(), options_.clock->Now());
    if (!built) return Fail(built.error().Wrap("读取今日日志失败"));
    log = std::move(*built);
  }

  auto client = options_.client ? options_.client() : nullptr;
  if (!client) return Fail(Error::Text("反馈上报不可用"));

  auto scope = client->NewScope();
  scope.SetLevel("info");
  scope.SetTag("feedback", "true");
  scope.SetExtra("description", description);
  scope.SetExtra("app_version", version_);
  scope.SetExtra("platform", std::string(Platform()));
  // Counted from the options, as is the log line at the end, and so independent of `attachments`,
  // whose items are moved away below.
  scope.SetExtra("screenshot_count", static_cast<int64_t>(options.Screenshots.size()));
  scope.SetExtra("logs_included", log.has_value());
  if (log) scope.SetExtra("logs_truncated", log->truncated);
  for (auto& a : attachments) scope.AddAttachment(std::move(a));
  if (log) scope.AddAttachment(std::move(log->attachment));

  std::string event_id = client->CaptureMessage(scope, kEventMessage);
  if (event_id.empty()) return Fail(Error::Text("反馈提交失败，请稍后重试"));
  // The wait ends at flush_timeout or with the caller's context, whichever comes first.
  bool sent = client->Flush(ctx.ChildWithTimeout(options_.flush_timeout));
  if (!sent) {
    // Tells a caller who cancelled from a flush that failed or ran out of time; the latter gets
    // the message to try again.
    if (ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled)) return Fail(Error::Cancelled());
    return Fail(Error::Text("反馈上传超时，请稍后重试"));
  }

  if (app_log_) {
    app_log_->Log(logger::Source::kFrontend, logger::Level::kInfo, "user feedback submitted",
                  {{"event_id", event_id},
                   {"screenshot_count", static_cast<int64_t>(options.Screenshots.size())},
                   {"logs_included", log.has_value()}});
  }
  return SubmitResult{event_id};
}

}  // namespace zentora::feedback
