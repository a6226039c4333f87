// The update service: finds out whether a newer version exists, fetches and
// verifies its package, and installs it.
//
// A check reads the JSON manifest, takes this platform's entry and compares
// its version with the running one, skipping a version the user chose to
// ignore. A download saves the package in a fresh private temporary folder,
// reports its progress as "update:progress" events and verifies its SHA-256
// against the manifest. An installation hands a ".run" installer to the
// updater script (which waits for this process to end, installs and starts
// the client again) or opens any other package with its default program;
// either way the application then quits. Archives are refused.
//
// Only the package of the last manifest check is downloaded, and a package
// that fails its checksum is deleted. Only the very path a download returned
// is installed (no link or copy of it), as the type of the offered package,
// and it is hashed again just before. Failures are plain English texts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "binding/bind.h"
#include "internal/appconfig/store.h"
#include "internal/httpclient/transport.h"
#include "services/update/manifest.h"

namespace zentora::update {

// The package kind that goes through the updater script.
inline constexpr std::string_view kInstallerExt = ".run";

struct Options {
  // Empty: ZENTORA_UPDATE_URL when set, else the built-in manifest URL.
  std::string manifest_url;
  // The running version the manifest is compared with.
  std::string current_version = std::string(AppVersion());
  // Empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // The whole manifest exchange.
  std::chrono::milliseconds manifest_timeout{20'000};
  // A package download: the wait for its first byte, and the longest pause
  // in its body before it is given up as stalled.
  std::chrono::milliseconds first_byte_timeout{20'000};
  std::chrono::milliseconds stall_timeout{30'000};
  // Progress events without a new percentage come at most this often.
  std::chrono::milliseconds progress_interval{200};
  // The updater's wait for this process: attempts and the pause between.
  int updater_wait_attempts = 20;
  std::chrono::milliseconds updater_wait_interval{1'000};
  // The process the updater waits for; 0: this one.
  pid_t old_pid = 0;
  // What the updater starts afterwards; nullopt: this executable.
  std::optional<std::string> relaunch_exe;
};

// What the service needs of the window shell, installed once its application
// exists. Without them no event is sent and nothing quits.
struct ShellHooks {
  // Sends a front-end event with its JSON payload.
  std::function<void(std::string_view name, std::string payload_json)> emit;
  // The application's quit step, run on the UI thread and waited for.
  std::function<void()> quit;
  // Opens a file with the program the desktop associates with its type
  // (argv, no shell); started, not waited for.
  std::function<Result<void>(const std::string& path)> open_path;
};

class Service {
 public:
  Service(std::shared_ptr<appconfig::Store> store, Options options = {});

  void SetShellHooks(ShellHooks hooks);

  // An automatic check: an ignored version is offered only when mandatory.
  Result<CheckResult> CheckForUpdates(const Context& ctx);
  // A check the user asked for: an ignored version is offered.
  Result<CheckResult> CheckForUpdatesManual(const Context& ctx);
  // Remembers a version to skip (trimmed) under setting.update_ignored_version.
  Result<void> IgnoreVersion(const Context& ctx, const std::string& version);
  // Downloads the package the last check offered (URL and checksum must be
  // the offer's; anything else is refused before any request) into a new
  // private folder and verifies it; a package that fails verification is
  // deleted.
  Result<DownloadResult> DownloadUpdate(const Context& ctx, const std::string& url, const std::string& checksum);
  // Installs a package that DownloadUpdate fetched and verified, then quits
  // the application.
  Result<void> InstallDownloadedUpdate(const std::string& path);
  // DownloadUpdate, then InstallDownloadedUpdate of its file.
  Result<void> DownloadAndInstall(const Context& ctx, const std::string& url, const std::string& checksum);
  // Nothing to clean up on this platform.
  void CleanupLegacyInstall() {}
  // The running version the manifest is compared with.
  const std::string& CurrentVersion() const { return options_.current_version; }

  ZBIND_SERVICE("update", Service, ZBIND(Service, CheckForUpdates), ZBIND(Service, CheckForUpdatesManual),
                ZBIND(Service, IgnoreVersion), ZBIND(Service, DownloadUpdate), ZBIND(Service, InstallDownloadedUpdate),
                ZBIND(Service, DownloadAndInstall))

  // The process ID of the last updater started (tests wait for it); 0 when
  // none was.
  pid_t LastUpdaterPid() const;

 private:
  struct Offer {
    std::string url;       // trimmed
    std::string checksum;  // normalised
  };
  struct Verified {
    Offer offer;
    std::string digest;  // lower-case hexadecimal SHA-256
    std::string ext;     // the offered package's type, from its URL
  };

  std::string ResolveManifestURL() const;
  Result<UpdateManifest> FetchManifest(const Context& ctx, const std::string& url);
  Result<CheckResult> Check(const Context& ctx, bool manual);
  Result<DownloadResult> Download(const Context& ctx, const std::string& url, const std::string& checksum);
  Result<void> DownloadFile(const Context& ctx, const std::string& url, const std::filesystem::path& file);
  Result<void> HandOverToUpdater(const std::filesystem::path& package);
  Result<void> OpenInstaller(const std::filesystem::path& package);
  void Emit(std::string_view phase, double percent, int64_t downloaded, int64_t total, std::string_view message);
  void Quit();
  std::filesystem::path TempDir() const;
  bool IsCurrentOffer(const Offer& offer) const;

  std::shared_ptr<appconfig::Store> store_;
  Options options_;
  std::string manifest_url_;
  // The system's default transport (proxy from the environment), for the
  // manifest and the packages.
  std::shared_ptr<httpclient::Transport> transport_;

  mutable std::mutex mu_;  // guards the fields below
  ShellHooks hooks_;
  std::optional<Offer> offer_;                // the package the last manifest check offered
  std::map<std::string, Verified> verified_;  // by the path DownloadUpdate returned
  pid_t last_updater_ = 0;
};

// The built service with the manifest URL from the environment.
std::shared_ptr<Service> NewUpdateService(std::shared_ptr<appconfig::Store> store);

// The lower-case hexadecimal SHA-256 of a file, read in pieces.
Result<std::string> HashFile(const std::filesystem::path& path);

}  // namespace zentora::update
