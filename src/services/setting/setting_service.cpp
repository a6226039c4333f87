/*
 * Reads and writes the user's settings through the store, filling in defaults, checking values and
 * sealing the secrets of import profiles. New loads the selection before the service is handed
 * out; later reads of it come from memory, and a change reaches memory only after the store has
 * taken it. Reading preferences can also write, since a missing value is replaced by its default
 * and stored. Profiles are kept as one list per kind, so each save or delete decrypts, changes,
 * encrypts and rewrites the whole list under one lock.
 */
#include "services/setting/setting_service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "internal/appconfig/bools.h"
#include "internal/appconfig/settings.h"
#include "internal/logger/logger.h"
#include "internal/secret/secret.h"

namespace zentora::setting {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 3s;
using appconfig::kAutoTrustHostKey;
using appconfig::kDeveloperMode;
using appconfig::kDownloadDir;
using appconfig::kSelection;
using appconfig::kTheme;
using appconfig::kTransferAutoResume;
using appconfig::kTransferConcurrency;
using appconfig::kWindowSize;

Error NoStore() { return Error::Text("config store is not initialized"); }

bool IsScopedType(std::string_view t) { return t == "team" || t == "course" || t == "instance"; }

// The folder the legacy selection file lived in: <config>/<app>/settings.
fs::path LegacySelectionFile(const std::string& app_name) {
  std::string app(strings::TrimSpace(app_name));
  if (app.empty()) app = "zentora";
  auto config = paths::UserConfigDir();
  // Without a configuration folder the system's temporary folder is the base. With one at
  // /home/u/.config and a blank name the result is
  // /home/u/.config/zentora/settings/selection.json.
  fs::path base = config && !config->empty() ? *config : fs::temp_directory_path();
  return base / app / "settings" / "selection.json";
}

// " S3 " becomes "s3". The result is also the end of the store key, so a kind must pass through
// here before ProfilesKey.
Result<std::string> NormalizeKind(std::string_view kind) {
  auto k = strings::ToLower(strings::TrimSpace(kind));
  if (k != "s3" && k != "ssh") return Fail(Error::Text("导入配置类型无效"));
  return k;
}

std::string ProfilesKey(const std::string& kind) { return "import.profiles." + kind; }

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Checks a profile and fills in what may be left out.
Result<ImportSourceProfile> Normalize(ImportSourceProfile p) {
  // Runs on a saved profile twice, on input and again in StoreProfiles, so a second pass must
  // accept what the first produced. It needs the secrets in plain text, because it tests whether
  // they are blank. Members of the other source type are left as they are.
  p.SourceType = TRY(NormalizeKind(p.SourceType));
  p.ID = Trimmed(p.ID);
  p.Name = Trimmed(p.Name);
  if (p.SourceType == "s3") {
    if (p.Name.empty()) p.Name = !p.S3Bucket.empty() ? p.S3Bucket : p.S3Endpoint;
    p.S3Endpoint = Trimmed(p.S3Endpoint);
    p.S3Region = Trimmed(p.S3Region);
    p.S3Bucket = Trimmed(p.S3Bucket);
    p.S3AccessKeyID = Trimmed(p.S3AccessKeyID);
    if (p.S3Endpoint.empty() || p.S3Bucket.empty()) return Fail(Error::Text("S3 Endpoint 和 Bucket 不能为空"));
    // Both or neither: a bucket without credentials is accepted, half a pair is not. The secret is
    // trimmed only for the test and kept as given.
    bool has_id = !p.S3AccessKeyID.empty();
    bool has_secret = !strings::TrimSpace(p.S3SecretAccessKey).empty();
    if (has_id != has_secret) return Fail(Error::Text("S3 AK/SK 需要同时填写"));
  } else {
    if (p.Name.empty()) {
      // User "deploy" on host "build" gives "deploy@build"; without a user the host alone is the
      // name.
      p.Name = !p.SSHUsername.empty() && !p.SSHHost.empty() ? p.SSHUsername + "@" + p.SSHHost : p.SSHHost;
    }
    p.SSHHost = Trimmed(p.SSHHost);
    p.SSHUsername = Trimmed(p.SSHUsername);
    p.SSHAuthType = Trimmed(p.SSHAuthType);
    // Zero, the member's default, means no port was given. Ports above 65535 are refused further
    // down, not replaced.
    if (p.SSHPort <= 0) p.SSHPort = 22;
    if (p.SSHAuthType.empty()) p.SSHAuthType = "password";
    if (p.SSHHost.empty() || p.SSHUsername.empty()) return Fail(Error::Text("SSH 主机和用户名不能为空"));
    if (p.SSHPort > 65535) return Fail(Error::Text("SSH 端口无效"));
    if (p.SSHAuthType == "password") {
      // Not trimmed, so a password made of spaces is accepted; a private key of only blanks is
      // not.
      if (p.SSHPassword.empty()) return Fail(Error::Text("SSH 密码不能为空"));
    } else if (p.SSHAuthType == "privateKey") {
      if (strings::TrimSpace(p.SSHPrivateKey).empty()) return Fail(Error::Text("SSH 私钥文件不能为空"));
    } else {
      return Fail(Error::Text("SSH 授权方式无效"));
    }
  }
  return p;
}

// Applies fn to the five secret members, in order; the first failure stops.
Result<void> ForEachSecret(ImportSourceProfile& p, const std::function<Result<std::string>(std::string_view)>& fn) {
  // Works in place: when a later member fails, the earlier ones are already converted. The profile
  // is then a mix of plain and encrypted text and must not be used, so callers drop it or give up
  // the whole list.
  for (auto* field : {&p.S3SecretAccessKey, &p.S3SessionToken, &p.SSHPassword, &p.SSHPrivateKey, &p.SSHPassphrase}) {
    *field = TRY(fn(*field));
  }
  return Ok();
}

void SortNewestFirst(std::vector<ImportSourceProfile>& list) {
  // Stable, so profiles updated in the same second keep their order, and a new one inserted at the
  // front stays ahead of them.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
}

}  // namespace

Result<std::unique_ptr<SettingService>> SettingService::New(std::string app_name,
                                                            std::shared_ptr<appconfig::Store> store, const Clock& clock,
                                                            std::shared_ptr<secret::Manager> secrets) {
  // The constructor is private, which rules out make_unique. Nobody else holds the service yet, so
  // LoadSelection may set selection_ without its lock.
  std::unique_ptr<SettingService> svc(new SettingService(std::move(store), clock, std::move(secrets)));
  TRY(svc->LoadSelection(app_name));
  return svc;
}

Result<void> SettingService::LoadSelection(const std::string& app_name) {
  // A damaged selection must not keep the application from starting: it is
  // logged and read as no selection.
  if (store_) {
    Selection held;
    auto found = store_->GetJSON(std::string(kSelection.key), held);
    // Three outcomes: a stored selection is used, a missing one leads on to the legacy file, and a
    // failed read ends the search without looking at that file.
    if (found && *found) {
      selection_ = held;
      return Ok();
    }
    if (!found) {
      logger::Warn("setting_selection_invalid", {{"error", found.error().Text()}});
      return Ok();
    }
  }
  if (app_name.empty()) return Ok();
  auto file = LegacySelectionFile(app_name);
  std::error_code ec;
  if (!fs::exists(file, ec)) return Ok();
  auto content = paths::ReadFile(file);
  Selection legacy;
  // A file that cannot be read and one that cannot be decoded end in the same warning, and the
  // file stays in place.
  Result<void> decoded = content ? json::DecodeInto(*content, legacy) : Result<void>(Fail(content.error()));
  if (!decoded) {
    logger::Warn("setting_legacy_selection_invalid", {{"error", decoded.error().Text()}});
    return Ok();
  }
  selection_ = legacy;
  if (store_) {
    auto text = json::Encode(legacy);
    // The file goes only after the store has accepted its content. If the write fails, the
    // selection still holds for this run and the next start tries the migration again.
    if (text && Write(Context::Background(), kSelection.key, *text)) fs::remove(file, ec);
  }
  return Ok();
}

Result<void> SettingService::Write(const Context& caller, std::string_view key, const std::string& value) {
  if (!store_) return Fail(NoStore());
  return store_->Set(caller.ChildWithTimeout(kWriteTimeout), std::string(key), value);
}

bool SettingService::ResolveBool(const appconfig::BoolSetting& setting, const Context& ctx) {
  // The store is dereferenced below, so callers must have checked it. A failure to store the
  // default is ignored; the caller gets the default all the same.
  if (auto v = appconfig::Stored(store_.get(), setting)) return *v;
  (void)appconfig::Write(ctx, *store_, setting, setting.fallback);
  return setting.fallback;
}

Result<Preferences> SettingService::GetPreferences(const Context& caller) {
  if (!store_) return Fail(NoStore());
  // One deadline of 3 s covers all the default writes below together, up to six of them. scope has
  // to outlive ctx, which refers to it.
  auto scope = caller.ChildWithTimeout(kWriteTimeout);
  const Context& ctx = scope.ctx();
  Preferences p;

  auto theme = appconfig::Stored(store_.get(), kTheme);
  // An unknown stored theme counts as missing and is overwritten with "system".
  if (theme && (*theme == "light" || *theme == "dark" || *theme == "system")) {
    p.theme = *theme;
  } else {
    p.theme = "system";
    (void)appconfig::Write(ctx, *store_, kTheme, p.theme);
  }

  auto dir = appconfig::Stored(store_.get(), kDownloadDir);
  // With neither a stored folder nor a home folder the member stays empty and nothing is stored.
  if (dir && !strings::TrimSpace(*dir).empty()) {
    p.downloadDir = *dir;
  } else if (auto home = paths::HomeDir(); home && !home->empty()) {
    p.downloadDir = (*home / "Downloads").string();
    (void)appconfig::Write(ctx, *store_, kDownloadDir, p.downloadDir);
  }

  if (auto v = appconfig::Stored(store_.get(), kTransferConcurrency)) {
    p.transferConcurrency = *v;
  } else {
    p.transferConcurrency = kTransferConcurrency.fallback;
    (void)appconfig::Write(ctx, *store_, kTransferConcurrency, kTransferConcurrency.fallback);
  }

  p.autoResumeTransfers = ResolveBool(kTransferAutoResume, ctx);
  p.autoTrustHostKey = ResolveBool(kAutoTrustHostKey, ctx);
  p.developerMode = ResolveBool(kDeveloperMode, ctx);
  return p;
}

Result<void> SettingService::SetTheme(const Context& ctx, const std::string& theme) {
  if (!store_) return Fail(NoStore());
  auto t = Trimmed(theme);
  // Case matters: " dark " is accepted after trimming, "Dark" is refused.
  if (t != "light" && t != "dark" && t != "system") return Fail(Error::Text("invalid theme"));
  return Write(ctx, kTheme.key, t);
}

Result<void> SettingService::SetDownloadDir(const Context& ctx, const std::string& path) {
  if (!store_) return Fail(NoStore());
  auto p = Trimmed(path);
  if (p.empty()) return Fail(Error::Text("download path is empty"));
  // A std::string can hold a NUL, but C file calls stop at it and would use a shorter path than
  // the one stored.
  if (p.find('\0') != std::string::npos) return Fail(Error::Text("download path must not contain a NUL character"));
  // Also refuses "~/Downloads", as a tilde is not expanded here.
  if (!p.starts_with('/')) return Fail(Error::Text("download path must be an absolute path"));
  return Write(ctx, kDownloadDir.key, p);
}

void SettingService::SetFolderPicker(FolderPicker picker, CancelTest is_cancelled) {
  // Both are replaced under one lock, so a dialog's failure is judged by the test installed along
  // with it.
  std::lock_guard lock(picker_mu_);
  picker_ = std::move(picker);
  is_cancelled_ = std::move(is_cancelled);
}

Result<std::string> SettingService::SelectDownloadDir() {
  FolderPicker picker;
  CancelTest cancelled;
  {
    std::lock_guard lock(picker_mu_);
    // Copied so that the lock is not held while the dialog waits for the user.
    picker = picker_;
    cancelled = is_cancelled_;
  }
  if (!picker) return Fail(Error::Text("application not ready"));
  auto chosen = picker(FolderDialogOptions{"选择下载目录", true, false});
  if (!chosen) {
    // A cancel is a success with an empty string, which callers must read as no choice. The chosen
    // folder is only returned; storing it takes a call of SetDownloadDir.
    if (cancelled && cancelled(chosen.error())) return std::string();
    return Fail(chosen.error());
  }
  return *chosen;
}

Result<void> SettingService::SetTransferConcurrency(const Context& ctx, int64_t value) {
  if (!store_) return Fail(NoStore());
  // Refused rather than clamped: 5 is stored as the text "5", 6 is an error.
  if (value < 1 || value > 5) return Fail(Error::Text("invalid concurrency value"));
  return Write(ctx, kTransferConcurrency.key, std::to_string(value));
}

Result<void> SettingService::SetAutoResumeTransfers(const Context& ctx, bool enabled) {
  if (!store_) return Fail(NoStore());
  return Write(ctx, kTransferAutoResume.key, appconfig::BoolText(enabled));
}

bool SettingService::IsDeveloperModeEnabled(const Context& caller) {
  // Without a store there is nowhere to keep the default, so the answer is plain false. With one,
  // this query may write.
  if (!store_) return false;
  return ResolveBool(kDeveloperMode, caller.ChildWithTimeout(kWriteTimeout));
}

Result<void> SettingService::SetDeveloperModeEnabled(const Context& ctx, bool enabled) {
  if (!store_) return Fail(NoStore());
  return Write(ctx, kDeveloperMode.key, appconfig::BoolText(enabled));
}

Result<void> SettingService::SetAutoTrustHostKey(const Context& ctx, bool enabled) {
  if (!store_) return Fail(NoStore());
  return Write(ctx, kAutoTrustHostKey.key, appconfig::BoolText(enabled));
}

WindowSize SettingService::GetWindowSize() const {
  if (!store_) return {};
  WindowSize stored;
  auto found = store_->GetJSON(std::string(kWindowSize.key), stored);
  // One short side is enough to reject the size: 800 × 900 gives a zero size with hasSize false. A
  // stored 20000 × 900 comes back as 16384 × 900.
  if (!found || !*found || stored.width < kMinWindowWidth || stored.height < kMinWindowHeight) return {};
  return WindowSize{std::min(stored.width, kMaxWindowSide), std::min(stored.height, kMaxWindowSide), true};
}

Result<void> SettingService::SetWindowSize(const Context& ctx, int64_t width, int64_t height) {
  if (!store_) return Fail(NoStore());
  // Reported as success, and the size remembered before stays stored.
  if (width < kMinWindowWidth || height < kMinWindowHeight) return Ok();
  auto text = TRY(json::Encode(WindowSize{std::min(width, kMaxWindowSide), std::min(height, kMaxWindowSide), true}));
  return Write(ctx, kWindowSize.key, text);
}

Selection SettingService::GetSelection() const {
  std::shared_lock lock(selection_mu_);
  if (!selection_) return Selection{"personal", 0, 0, "", false};
  Selection s = *selection_;
  // Only the copy is corrected, so selection_ keeps what was loaded. A legacy selection of "team"
  // with id 0 reads as "personal" with id 0, while its domain and line are kept.
  if (!IsScopedType(strings::TrimSpace(s.scopeType)) || s.teamId <= 0) {
    s.scopeType = "personal";
    s.teamId = 0;
  }
  return s;
}

Result<void> SettingService::SetSelection(const Context& ctx, const std::string& scope_type, int64_t team_id,
                                          int64_t domain, const std::string& line) {
  Selection s{Trimmed(scope_type), team_id, domain, line, true};
  // An unknown scope falls back to personal and loses its id: ("other", 9) becomes ("personal",
  // 0). A known scope with an id of 0 or less is an error instead.
  if (!IsScopedType(s.scopeType)) {
    s.scopeType = "personal";
    s.teamId = 0;
  } else if (s.teamId <= 0) {
    return Fail(Error::Text("invalid scope id"));
  }
  if (!store_) return Ok();
  auto text = TRY(json::Encode(s));
  TRY(Write(ctx, kSelection.key, text));
  // Taken only for the assignment, so readers do not wait for the store. If the write failed,
  // memory still holds the old selection.
  std::unique_lock lock(selection_mu_);
  selection_ = s;
  return Ok();
}

// ------------------------------------------------------------ import profiles

Result<std::vector<ImportSourceProfile>> SettingService::LoadProfiles(const std::string& kind,
                                                                      bool drop_undecryptable) {
  // Expects a store and a normalised kind. Callers that write the list back must hold profiles_mu_
  // from before this call, or a change made in between would be lost.
  std::vector<ImportSourceProfile> list;
  TRY(store_->GetJSON(ProfilesKey(kind), list));
  std::vector<ImportSourceProfile> out;
  out.reserve(list.size());
  for (auto& p : list) {
    auto opened = ForEachSecret(p, [this](std::string_view v) { return secrets_->DecryptString(v); });
    if (!opened) {
      // Listing reports the failure; a save or delete drops the profile that
      // can no longer be read, so the kind does not stay blocked for good.
      if (!drop_undecryptable) return Fail(opened.error());
      logger::Warn("import_profile_dropped_undecryptable", {{"kind", kind}, {"error", opened.error().Text()}});
      continue;
    }
    // The kind comes from the key the list was stored under, whatever the entry itself says.
    p.SourceType = kind;
    out.push_back(std::move(p));
  }
  SortNewestFirst(out);
  return out;
}

Result<void> SettingService::StoreProfiles(const Context& ctx, const std::string& kind,
                                           std::vector<ImportSourceProfile> profiles) {
  // The list is a copy, so encrypting it leaves the caller's profiles in plain text. Checks come
  // before encryption, and one profile that fails them stops the write of the whole list.
  for (auto& p : profiles) {
    p = TRY(Normalize(std::move(p)));
    TRY(ForEachSecret(p, [this](std::string_view v) { return secrets_->EncryptString(v); }));
  }
  auto text = TRY(json::Encode(profiles));
  return Write(ctx, ProfilesKey(kind), text);
}

Result<std::vector<ImportSourceProfile>> SettingService::ListImportSourceProfiles(const std::string& kind) {
  if (!store_) return Fail(NoStore());
  auto k = TRY(NormalizeKind(kind));
  return LoadProfiles(k, false);
}

Result<ImportSourceProfile> SettingService::SaveImportSourceProfile(const Context& ctx,
                                                                    const ImportSourceProfile& input) {
  if (!store_) return Fail(NoStore());
  auto profile = TRY(Normalize(input));
  std::lock_guard lock(profiles_mu_);
  auto list = TRY(LoadProfiles(profile.SourceType, true));
  int64_t now = clock_.UnixSeconds();
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.ID == profile.ID; });
  if (!profile.ID.empty()) {
    // The stored creation time wins over the caller's. An id that is not in the list is kept and
    // added as a new profile.
    if (same != list.end()) profile.CreatedAt = same->CreatedAt;
    if (profile.CreatedAt <= 0) profile.CreatedAt = now;
  } else {
    // 12 random bytes make an id of 24 hex digits.
    auto raw = TRY(encoding::RandomBytes(12));
    profile.ID = encoding::HexEncode(raw);
    profile.CreatedAt = now;
    // A stored profile with an empty id would have matched above; the reset makes sure the new one
    // is added and replaces nothing.
    same = list.end();
  }
  profile.UpdatedAt = now;
  if (same != list.end()) {
    *same = profile;
  } else {
    list.insert(list.begin(), profile);
  }
  SortNewestFirst(list);
  // Cut after sorting, so the least recently updated go: a new profile on top of 50 makes 51, and
  // the last is dropped.
  if (list.size() > kMaxProfilesPerKind) list.resize(kMaxProfilesPerKind);
  TRY(StoreProfiles(ctx, profile.SourceType, std::move(list)));
  return profile;
}

Result<std::vector<ImportSourceProfile>> SettingService::DeleteImportSourceProfile(const Context& ctx,
                                                                                   const std::string& kind,
                                                                                   const std::string& id) {
  if (!store_) return Fail(NoStore());
  auto k = TRY(NormalizeKind(kind));
  auto trimmed = Trimmed(id);
  if (trimmed.empty()) return Fail(Error::Text("配置 ID 不能为空"));
  std::lock_guard lock(profiles_mu_);
  auto list = TRY(LoadProfiles(k, true));
  // An id that is not found is no error. The list is written back regardless, which also makes the
  // removal of undecryptable profiles permanent.
  std::erase_if(list, [&](const auto& p) { return p.ID == trimmed; });
  TRY(StoreProfiles(ctx, k, list));
  return list;
}

}  // namespace zentora::setting
