// The log service: the front end's entries into the application log, and
// the export of the log files as one zip archive in the download folder,
// shown in the system file manager. Failures are plain English texts.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/appconfig/store.h"
#include "internal/logger/file_logger.h"

namespace zentora::logging {

// The window shell's file manager: shows `path` selected in its folder when
// `select` is true, else opens the folder itself.
using Revealer = std::function<Result<void>(const std::string& path, bool select)>;

class LogService {
 public:
  // Either may be null; the service then answers as the operations say.
  LogService(std::shared_ptr<logger::FileLogger> logger, std::shared_ptr<appconfig::Store> config,
             const Clock& clock = Clock::System());

  // Writes a front-end entry (source "frontend") at the level ParseLevel
  // reads from `level`; redaction, the level filter and error reports are
  // the application log's. Does nothing without a logger.
  void Log(const std::string& level, const std::string& message, const std::map<std::string, json::Value>& fields);

  // Writes "zentora-logs-YYYYMMDD-HHMMSS.zip" (local time) into the download
  // folder: a folder entry of that name, then every log file, oldest first.
  // The archive is written under a temporary name and renamed into place
  // once complete, so a failed export leaves nothing behind. Returns the
  // archive's full path. Exports run one at a time.
  Result<std::string> ExportLogs();

  // Shows an exported archive in the file manager, else opens its folder.
  // "application not ready" until the shell has installed its file manager.
  Result<void> OpenLogExport(const std::string& path);

  // Installed by the window shell once its application exists.
  void SetRevealer(Revealer revealer);

  ZBIND_SERVICE("logging", LogService, ZBIND(LogService, Log), ZBIND(LogService, ExportLogs),
                ZBIND(LogService, OpenLogExport))

 private:
  Result<std::filesystem::path> DownloadDir() const;

  std::shared_ptr<logger::FileLogger> logger_;
  std::shared_ptr<appconfig::Store> config_;
  const Clock& clock_;
  std::mutex export_mu_;  // serialises exports
  std::mutex reveal_mu_;
  Revealer reveal_;
};

std::shared_ptr<LogService> NewLogService(std::shared_ptr<logger::FileLogger> logger,
                                          std::shared_ptr<appconfig::Store> config);

// The log files next to `today` (today's file, whether or not it exists):
// files named like it, or starting with its name's prefix (the stem up to a
// trailing "-YYYYMMDD", plus "-") and ending in ".log"; sorted by path.
Result<std::vector<std::filesystem::path>> ListLogFiles(const std::filesystem::path& today);

}  // namespace zentora::logging
