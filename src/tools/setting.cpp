// The settings tools: preferences, the current selection, the version and
// the saved import-source profiles, through the settings service.
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "services/setting/setting_service.h"
#include "services/update/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

// Each tool is one Declare call made of a name, an argument schema and a handler that runs when
// the tool is called. A handler reads its arguments first, then fetches the settings service with
// Need, and any failing TRY ends the call with that error before the service is asked to change
// anything. Simple setters answer with an empty reply, while the getters and the profile tools
// answer with a value. Two checks go beyond reading an argument: the download folder is tested
// against the file system, and the two on/off settings insist that their flag is present.
struct AppVersion {
  // Kept in a struct so that the reply is an object with a named member rather than a bare string.
  std::string version;
  ZJSON_FIELDS(AppVersion, version)
};

// One flat object serves both source types, so the s3 and ssh members are all optional here and
// only sourceType and name are required. A schema that required sshHost, for example, would turn
// away every s3 profile. The id is optional too, because leaving it out is how a caller asks for a
// new profile.
json::OrderedValue ProfileSchema() {
  return PropObject("导入源配置",
                    {{"id", PropString("已有配置的 ID，省略表示新建")},
                     {"sourceType", PropEnum("导入源类型", {"s3", "ssh"})},
                     {"name", PropString("配置名称")},
                     {"s3Endpoint", PropString("S3 Endpoint")},
                     {"s3Region", PropString("S3 区域")},
                     {"s3Bucket", PropString("S3 Bucket")},
                     {"s3AccessKeyID", PropString("S3 Access Key ID")},
                     {"s3SecretAccessKey", PropString("S3 Secret Access Key")},
                     {"s3SessionToken", PropString("S3 Session Token")},
                     {"s3PathStyle", PropBool("S3 是否使用 path-style 寻址")},
                     {"sshHost", PropString("SSH 主机")},
                     {"sshPort", PropInt("SSH 端口")},
                     {"sshUsername", PropString("SSH 用户名")},
                     {"sshAuthType", PropEnum("SSH 认证方式", {"password", "privateKey"})},
                     {"sshPassword", PropString("SSH 密码")},
                     {"sshPrivateKey", PropString("SSH 私钥内容")},
                     {"sshPassphrase", PropString("SSH 私钥口令")}},
                    {"sourceType", "name"});
}

// The folder downloads land in must be an absolute path of an existing
// folder outside the user's configuration folder: a download into an
// autostart folder or next to a shell's start-up files could run at the next
// login. The folder is compared after links are resolved.
Result<std::string> CheckedDownloadDir(const std::string& path) {
  namespace fsys = std::filesystem;
  fsys::path dir(path);
  // A relative path would depend on the working directory of this process, which the caller does
  // not know.
  if (!dir.is_absolute()) return Fail(Error::Text("下载目录必须是绝对路径"));
  std::error_code ec;
  // The error_code overloads report a failure through ec instead of throwing, so a missing path, a
  // plain file and a folder that cannot be examined all end in the same error text.
  if (!fsys::is_directory(dir, ec)) return Fail(Error::Text("下载目录不存在或不是文件夹"));
  auto real = fsys::canonical(dir, ec);
  if (ec) return Fail(Error::Text("下载目录不存在或不是文件夹"));
  if (auto config = paths::ConfigBaseDir(); config) {
    // Both sides must be in resolved form, or a link in one of them would hide that they are the
    // same place. The weak variant is used because the configuration folder may not exist yet,
    // which canonical would treat as an error; if even that fails, the unresolved path is
    // compared.
    auto base = fsys::weakly_canonical(*config, ec);
    if (ec) base = *config;
    // The first component of the relative path decides. With a base of /home/u/.config, the folder
    // /home/u/.config/autostart gives "autostart" and the base itself gives ".", so both are
    // refused, while /home/u/Downloads gives "../Downloads" and passes. The result is empty when
    // no relative path exists, as between two Windows drives, and that passes as well.
    auto rel = real.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") return Fail(Error::Text("下载目录不能位于配置文件夹内"));
  }
  // The caller's own spelling is returned, links included; the resolved form serves the comparison
  // only.
  return path;
}

// A required flag: the member must be there, whatever its value; only a
// JSON true switches on.
Result<bool> RequiredFlag(const Args& args) {
  // BoolArg yields a plain bool, which cannot tell an absent flag from false. Without this test a
  // call with no arguments would quietly switch the setting off; with it, {"value": false}
  // switches off and {} is an error.
  if (!HasArg(args, "value")) return Fail(MissingArg("value"));
  return BoolArg(args, "value");
}

// Shared by the list and delete tools; ProfileSchema spells out the same two values itself, so a
// new source type has to be added in both places.
json::OrderedValue PropSourceType() { return PropEnum("导入源类型", {"s3", "ssh"}); }

}  // namespace

// The handlers outlive this call, so each one captures the shared pointer by value and keeps the
// service handles alive for as long as it is registered.
void RegisterSettingTools(Registry& registry, const Handles& deps) {
  Declare(registry, "setting_get_preferences", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            return Reply::Of(TRY(s->GetPreferences(ctx)));
          });
  Declare(registry, "setting_get_selection", ObjectSchema({}, {}),
          [deps](const Context&, const Args&) -> Result<Reply> {
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            return Reply::Of(s->GetSelection());
          });
  Declare(registry, "setting_get_app_version", ObjectSchema({}, {}),
          [deps](const Context&, const Args&) -> Result<Reply> {
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            // The version the update checks compare with, so both tools agree; the
            // build's own when there is no update service.
            if (const auto& update = deps->Update) return Reply::Of(AppVersion{update->CurrentVersion()});
            return Reply::Of(AppVersion{s->GetAppVersion()});
          });
  Declare(registry, "setting_set_selection",
          ObjectSchema({{"scopeType", PropEnum("空间类型", {"personal", "team", "course", "instance"})},
                        {"teamId", PropInt("团队 ID，scopeType=team 时使用")},
                        {"domain", PropInt("区域(domain) ID")},
                        {"line", PropString("线路地址")}},
                       {"scopeType"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto scope_type = TRY(RequiredString(args, "scopeType"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            // Only scopeType is required. The other three are handed over as the argument readers
            // return them, without telling an absent member from an empty one.
            TRY(s->SetSelection(ctx, scope_type, Int64Arg(args, "teamId"), IntArg(args, "domain"),
                                StringArg(args, "line")));
            return Reply();
          });
  Declare(registry, "setting_set_theme",
          ObjectSchema({{"theme", PropEnum("主题", {"system", "light", "dark"})}}, {"theme"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto theme = TRY(RequiredString(args, "theme"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            TRY(s->SetTheme(ctx, theme));
            return Reply();
          });
  Declare(registry, "setting_set_download_dir", ObjectSchema({{"path", PropString("本地文件夹的绝对路径")}}, {"path"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            // The inner TRY runs first, so a refused folder ends the call before the stored
            // setting is touched.
            TRY(s->SetDownloadDir(ctx, TRY(CheckedDownloadDir(path))));
            return Reply();
          });
  Declare(registry, "setting_set_transfer_concurrency", ObjectSchema({{"value", PropInt("并发数，1-5")}}, {"value"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            int64_t value = IntArg(args, "value");
            // Zero stands for an absent value here, so an explicit 0 also gets the
            // missing-argument error. Other numbers go to the service as given; the range 1-5
            // appears in this handler's schema text only.
            if (value == 0) return Fail(MissingArg("value"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            TRY(s->SetTransferConcurrency(ctx, value));
            return Reply();
          });
  Declare(registry, "setting_set_auto_resume", ObjectSchema({{"value", PropBool("是否自动恢复")}}, {"value"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto on = TRY(RequiredFlag(args));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            TRY(s->SetAutoResumeTransfers(ctx, on));
            return Reply();
          });
  Declare(registry, "setting_set_developer_mode", ObjectSchema({{"value", PropBool("是否开启开发者模式")}}, {"value"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto on = TRY(RequiredFlag(args));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            TRY(s->SetDeveloperModeEnabled(ctx, on));
            return Reply();
          });
  Declare(registry, "setting_list_import_profiles", ObjectSchema({{"sourceType", PropSourceType()}}, {"sourceType"}),
          [deps](const Context&, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequiredString(args, "sourceType"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            return Reply::Of(TRY(s->ListImportSourceProfiles(kind)));
          });
  Declare(registry, "setting_save_import_profile", ObjectSchema({{"profile", ProfileSchema()}}, {"profile"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // The nested object is decoded in one step into the service's own profile type, so a
            // member added to that type must also be added to ProfileSchema before callers can
            // learn of it.
            auto profile = TRY(DecodeArg<setting::ImportSourceProfile>(args, "profile"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            return Reply::Of(TRY(s->SaveImportSourceProfile(ctx, profile)));
          });
  Declare(registry, "setting_delete_import_profile",
          ObjectSchema({{"sourceType", PropSourceType()}, {"id", PropString("配置 ID")}}, {"sourceType", "id"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequiredString(args, "sourceType"));
            auto id = TRY(RequiredString(args, "id"));
            auto* s = TRY(Need(deps->Setting, kNoSetting));
            // Unlike the simple setters, this passes the service's result back, which the tool
            // table describes as the profiles that remain.
            return Reply::Of(TRY(s->DeleteImportSourceProfile(ctx, kind, id)));
          });
}

}  // namespace zentora::mcp
