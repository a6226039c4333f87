// The settings service: the user's preferences, the current storage scope
// (the selection), the remembered window size and the saved import-source
// profiles. Preferences live in the settings store; only the selection is
// also held in memory. Failures are plain texts, not coded errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/version.h"
#include "binding/bind.h"
#include "internal/appconfig/settings.h"
#include "internal/appconfig/store.h"
#include "internal/secret/secret.h"

namespace zentora::setting {

struct Preferences {
  std::string theme;
  std::string downloadDir;
  int64_t transferConcurrency = 0;
  bool autoResumeTransfers = false;
  bool autoTrustHostKey = false;
  bool developerMode = false;
  ZJSON_FIELDS(Preferences, theme, downloadDir, transferConcurrency, autoResumeTransfers, autoTrustHostKey,
               developerMode)
};

struct Selection {
  std::string scopeType;
  int64_t teamId = 0;
  int64_t domain = 0;
  std::string line;
  bool hasSelection = false;
  ZJSON_FIELDS(Selection, scopeType, teamId, domain, line, hasSelection)
};

struct WindowSize {
  int64_t width = 0;
  int64_t height = 0;
  bool hasSize = false;
  ZJSON_FIELDS(WindowSize, width, height, hasSize)
};

inline constexpr int64_t kMinWindowWidth = 880;
inline constexpr int64_t kMinWindowHeight = 560;
// No screen is larger: a remembered side beyond this is taken as this.
inline constexpr int64_t kMaxWindowSide = 16384;

// A saved S3 or SSH import source. The five secret members are stored
// encrypted and handed to callers in plain text.
struct ImportSourceProfile {
  std::string ID;
  std::string SourceType;
  std::string Name;
  std::string S3Endpoint;
  std::string S3Region;
  std::string S3Bucket;
  std::string S3AccessKeyID;
  std::string S3SecretAccessKey;
  std::string S3SessionToken;
  bool S3PathStyle = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUsername;
  std::string SSHAuthType;
  std::string SSHPassword;
  std::string SSHPrivateKey;
  std::string SSHPassphrase;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  using P = ImportSourceProfile;
  ZJSON_NAMED(json::F("id", &P::ID), json::F("sourceType", &P::SourceType), json::F("name", &P::Name),
              json::F("s3Endpoint", &P::S3Endpoint), json::F("s3Region", &P::S3Region),
              json::F("s3Bucket", &P::S3Bucket), json::F("s3AccessKeyID", &P::S3AccessKeyID),
              json::F("s3SecretAccessKey", &P::S3SecretAccessKey), json::F("s3SessionToken", &P::S3SessionToken),
              json::F("s3PathStyle", &P::S3PathStyle), json::F("sshHost", &P::SSHHost), json::F("sshPort", &P::SSHPort),
              json::F("sshUsername", &P::SSHUsername), json::F("sshAuthType", &P::SSHAuthType),
              json::F("sshPassword", &P::SSHPassword), json::F("sshPrivateKey", &P::SSHPrivateKey),
              json::F("sshPassphrase", &P::SSHPassphrase), json::F("createdAt", &P::CreatedAt),
              json::F("updatedAt", &P::UpdatedAt))
};

inline constexpr size_t kMaxProfilesPerKind = 50;

// What the folder dialog is asked for.
struct FolderDialogOptions {
  std::string title;
  bool canCreateFolders = true;
  bool resolveLinks = false;
};
// The window shell's folder dialog: the chosen path, or the dialog's failure
// (a cancel is told apart by the caller).
using FolderPicker = std::function<Result<std::string>(const FolderDialogOptions&)>;
// Tells a cancelled dialog from a real failure.
using CancelTest = std::function<bool(const Error&)>;

class SettingService {
 public:
  // Builds the service and loads the selection: `setting.selection`, else the
  // legacy "settings/selection.json" file of the application's configuration
  // folder, which is migrated into the store. A store may be null.
  // Import profiles' secrets are sealed by `secrets` (null: a manager of the
  // service's own over the default key file).
  static Result<std::unique_ptr<SettingService>> New(std::string app_name, std::shared_ptr<appconfig::Store> store,
                                                     const Clock& clock = Clock::System(),
                                                     std::shared_ptr<secret::Manager> secrets = nullptr);

  std::string GetAppVersion() const { return std::string(AppVersion()); }
  // The operations that touch the store run under the caller's context with
  // their own write deadline added.
  Result<Preferences> GetPreferences(const Context& ctx);
  Result<void> SetTheme(const Context& ctx, const std::string& theme);
  // Stores the trimmed path; an empty one, one that is not absolute or one
  // holding a NUL character is refused.
  Result<void> SetDownloadDir(const Context& ctx, const std::string& path);
  Result<std::string> SelectDownloadDir();
  Result<void> SetTransferConcurrency(const Context& ctx, int64_t value);
  Result<void> SetAutoResumeTransfers(const Context& ctx, bool enabled);
  bool IsDeveloperModeEnabled(const Context& ctx);
  Result<void> SetDeveloperModeEnabled(const Context& ctx, bool enabled);
  Result<void> SetAutoTrustHostKey(const Context& ctx, bool enabled);
  // The remembered size when it is at least 880 × 560, each side clamped to
  // kMaxWindowSide; else a zero size.
  WindowSize GetWindowSize() const;
  // Remembers a size of at least 880 × 560 (a smaller one is ignored), each
  // side clamped to kMaxWindowSide.
  Result<void> SetWindowSize(const Context& ctx, int64_t width, int64_t height);
  Selection GetSelection() const;
  Result<void> SetSelection(const Context& ctx, const std::string& scope_type, int64_t team_id, int64_t domain,
                            const std::string& line);

  Result<std::vector<ImportSourceProfile>> ListImportSourceProfiles(const std::string& kind);
  Result<ImportSourceProfile> SaveImportSourceProfile(const Context& ctx, const ImportSourceProfile& profile);
  Result<std::vector<ImportSourceProfile>> DeleteImportSourceProfile(const Context& ctx, const std::string& kind,
                                                                     const std::string& id);

  // Installed by the window shell once its application exists.
  void SetFolderPicker(FolderPicker picker, CancelTest is_cancelled);

  ZBIND_SERVICE("setting", SettingService, ZBIND(SettingService, GetAppVersion), ZBIND(SettingService, GetPreferences),
                ZBIND(SettingService, SetTheme), ZBIND(SettingService, SetDownloadDir),
                ZBIND(SettingService, SelectDownloadDir), ZBIND(SettingService, SetTransferConcurrency),
                ZBIND(SettingService, SetAutoResumeTransfers), ZBIND(SettingService, IsDeveloperModeEnabled),
                ZBIND(SettingService, SetDeveloperModeEnabled), ZBIND(SettingService, SetAutoTrustHostKey),
                ZBIND(SettingService, GetWindowSize), ZBIND(SettingService, SetWindowSize),
                ZBIND(SettingService, GetSelection), ZBIND(SettingService, SetSelection),
                ZBIND(SettingService, ListImportSourceProfiles), ZBIND(SettingService, SaveImportSourceProfile),
                ZBIND(SettingService, DeleteImportSourceProfile))

 private:
  SettingService(std::shared_ptr<appconfig::Store> store, const Clock& clock, std::shared_ptr<secret::Manager> secrets)
      : store_(std::move(store)), clock_(clock), secrets_(secret::OrDefault(std::move(secrets))) {}
  Result<void> LoadSelection(const std::string& app_name);
  Result<void> Write(const Context& ctx, std::string_view key, const std::string& value);
  // The stored flag, else its default, which is then stored.
  bool ResolveBool(const appconfig::BoolSetting& setting, const Context& ctx);
  Result<std::vector<ImportSourceProfile>> LoadProfiles(const std::string& kind, bool drop_undecryptable);
  Result<void> StoreProfiles(const Context& ctx, const std::string& kind, std::vector<ImportSourceProfile> profiles);

  std::shared_ptr<appconfig::Store> store_;
  const Clock& clock_;
  const std::shared_ptr<secret::Manager> secrets_;

  mutable std::shared_mutex selection_mu_;
  std::optional<Selection> selection_;

  std::mutex profiles_mu_;  // held from reading a kind's list to writing it back

  std::mutex picker_mu_;
  FolderPicker picker_;
  CancelTest is_cancelled_;
};

}  // namespace zentora::setting
