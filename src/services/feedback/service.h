// The feedback service: the user's problem report, with up to five
// screenshots and, when asked, a redacted tail of today's log, sent as one
// event through the process-wide error-report client. Failures are Chinese
// texts meant to be shown as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/dialogutil/dialogutil.h"
#include "internal/logger/file_logger.h"
#include "internal/sentryreport/client.h"

namespace zentora::shell {
class Host;
}

namespace zentora::feedback {

inline constexpr size_t kMaxScreenshotBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxScreenshots = 5;
inline constexpr size_t kMaxDescriptionChars = 5000;
inline constexpr uint64_t kMaxLogTailBytes = 5 * 1024 * 1024;

struct Screenshot {
  std::string Filename;
  std::string ContentType;
  std::string DataBase64;  // standard base64 with padding; a data URL on input
  using S = Screenshot;
  ZJSON_NAMED(json::F("filename", &S::Filename), json::F("contentType", &S::ContentType),
              json::F("dataBase64", &S::DataBase64))
};

struct SubmitOptions {
  std::string Description;
  bool IncludeLogs = false;
  std::vector<Screenshot> Screenshots;
  using O = SubmitOptions;
  ZJSON_NAMED(json::F("description", &O::Description), json::F("includeLogs", &O::IncludeLogs),
              json::F("screenshots", &O::Screenshots))
};

struct SubmitResult {
  std::string EventID;
  ZJSON_NAMED(json::F("eventId", &SubmitResult::EventID))
};

// The error-report client, or null when none exists.
using ClientSource = std::function<std::shared_ptr<sentryreport::Client>()>;

struct Options {
  // The desktop, for the screenshot picker; null: no application
  // ("application not ready").
  std::shared_ptr<shell::Host> host;
  ClientSource client;  // none: no client
  // The paths the user handed over (picked or dropped); null: the service
  // keeps its own, so only what it picked itself can be loaded.
  std::shared_ptr<dialogutil::UserChosenPaths> chosen;
  // The longest wait for the report to be sent.
  std::chrono::milliseconds flush_timeout{15'000};
  const Clock* clock = &Clock::System();
};

class Service {
 public:
  // `app_log` may be null: no log attachment and no record of the report.
  Service(std::shared_ptr<logger::FileLogger> app_log, std::string version, Options options = {});

  // Opens the native picker for screenshots (several images); the chosen
  // paths, none when the user cancelled. Bound because the page has no
  // other way to the shell's file dialog, and the paths it returns are the
  // ones LoadScreenshot may read besides those dropped on the window.
  Result<std::vector<std::string>> SelectScreenshots(const Context& ctx);

  // Reads an image file the user picked in this process's file dialog or
  // dropped on its window (png, jpg, jpeg, gif, webp or bmp; at most 5 MiB)
  // as a screenshot the front end can show. Any other path is refused.
  Result<Screenshot> LoadScreenshot(const std::string& path);

  // Checks the report, packs its attachments, sends it and waits until it is
  // sent (at most the flush time-out, and no longer than the caller's
  // context: a cancel ends the wait with the cancellation). A failed
  // submission sends nothing.
  Result<SubmitResult> Submit(const Context& ctx, const SubmitOptions& options);

  ZBIND_SERVICE("feedback", Service, ZBIND(Service, LoadScreenshot), ZBIND(Service, Submit),
                ZBIND(Service, SelectScreenshots))

 private:
  std::shared_ptr<logger::FileLogger> app_log_;
  std::string version_;
  Options options_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<logger::FileLogger> app_log, std::string version,
                                    std::shared_ptr<shell::Host> host,
                                    std::shared_ptr<sentryreport::Client> client = nullptr,
                                    std::shared_ptr<dialogutil::UserChosenPaths> chosen = nullptr);

// The content type of an image file name by its extension;
// "application/octet-stream" for anything else.
std::string ContentTypeByName(std::string_view name);

// "linux/amd64": the operating system and the processor architecture.
std::string_view Platform();

struct LogAttachment {
  sentryreport::Attachment attachment;
  bool truncated = false;
};

// The last 5 MiB of the log file at `today`, every line redacted, zipped in
// memory as one entry named like the file. Nothing when the path is blank or
// the file does not exist.
Result<std::optional<LogAttachment>> BuildLogAttachment(const std::filesystem::path& today,
                                                        std::chrono::system_clock::time_point now);

}  // namespace zentora::feedback
