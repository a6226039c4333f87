// The settings tools: preferences, the current selection, the version and
// the saved import-source profiles, through the settings service.
#include "internal/mcp/tools.h"
#include "services/setting/setting_service.h"

namespace zentora::mcp {

namespace {

// Gives the version a named field, so the tool replies with an object such as {"version":"1.2.0"}
// and not with a bare string.
struct AppVersion {
  std::string version;
  ZJSON_FIELDS(AppVersion, version)
};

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

}  // namespace

// Each handler looks up the settings service through deps() when it is called, so a missing
// service shows up as an error of that call and not during registration. As the lambdas capture
// this, the registry must not move or go away while they are in use.
void Registry::RegisterSettingTools() {
  Declare("setting_get_preferences", ObjectSchema({}, {}), [this](const Context& ctx, const Args&) -> Result<Reply> {
    auto* s = TRY(Need(deps().Setting, kNoSetting));
    return Reply::Of(TRY(s->GetPreferences(ctx)));
  });
  Declare("setting_get_selection", ObjectSchema({}, {}), [this](const Context&, const Args&) -> Result<Reply> {
    auto* s = TRY(Need(deps().Setting, kNoSetting));
    // GetSelection returns its value directly, with no error to unwrap, so a missing service is
    // the one failure this handler itself reports.
    return Reply::Of(s->GetSelection());
  });
  Declare("setting_get_app_version", ObjectSchema({}, {}), [this](const Context&, const Args&) -> Result<Reply> {
    auto* s = TRY(Need(deps().Setting, kNoSetting));
    return Reply::Of(AppVersion{s->GetAppVersion()});
  });
  Declare("setting_set_selection",
          ObjectSchema({{"scopeType", PropEnum("空间类型", {"personal", "team", "course", "instance"})},
                        {"teamId", PropInt("团队 ID，scopeType=team 时使用")},
                        {"domain", PropInt("区域(domain) ID")},
                        {"line", PropString("线路地址")}},
                       {"scopeType"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            auto scope_type = TRY(RequiredString(args, "scopeType"));
            auto* s = TRY(Need(deps().Setting, kNoSetting));
            // Omitted arguments reach the service as 0 and empty text: {"scopeType":"personal"}
            // becomes a call with team 0, domain 0 and an empty line. The service cannot tell
            // these from values sent explicitly.
            TRY(s->SetSelection(ctx, scope_type, Int64Arg(args, "teamId"), IntArg(args, "domain"),
                                StringArg(args, "line")));
            return Reply();
          });
  Declare("setting_set_theme", ObjectSchema({{"theme", PropEnum("主题", {"system", "light", "dark"})}}, {"theme"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            // Checked for presence only; the word itself goes to SetTheme, and an error from there
            // is returned as the tool's error.
            auto theme = TRY(RequiredString(args, "theme"));
            auto* s = TRY(Need(deps().Setting, kNoSetting));
            TRY(s->SetTheme(ctx, theme));
            return Reply();
          });
  Declare("setting_set_auto_resume", ObjectSchema({{"value", PropBool("是否自动恢复")}}, {"value"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            // BoolArg cannot tell an absent value from false, so without this test a call that
            // forgot the argument would switch the setting off.
            if (!HasArg(args, "value")) return Fail(MissingArg("value"));
            auto* s = TRY(Need(deps().Setting, kNoSetting));
            TRY(s->SetAutoResumeTransfers(ctx, BoolArg(args, "value")));
            return Reply();
          });
  Declare("setting_list_import_profiles",
          ObjectSchema({{"sourceType", PropEnum("导入源类型", {"s3", "ssh"})}}, {"sourceType"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequiredString(args, "sourceType"));
            auto* s = TRY(Need(deps().Setting, kNoSetting));
            // The profiles are encoded as the service returns them. Members with secret keys are
            // taken out later, when JSONResult filters the text, so nothing is stripped at this
            // point.
            return Reply::Of(TRY(s->ListImportSourceProfiles(kind)));
          });
  Declare("setting_save_import_profile", ObjectSchema({{"profile", ProfileSchema()}}, {"profile"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            // The argument is encoded, parsed again and read into the record. A value that the
            // schema let through but the record cannot hold is reported as a malformed "profile".
            auto profile = TRY(DecodeArg<setting::ImportSourceProfile>(args, "profile"));
            auto* s = TRY(Need(deps().Setting, kNoSetting));
            // Replies with what the service returns, not with the caller's input, so the caller
            // sees the outcome of the save. This text goes through the same secret-key filter as
            // the list above.
            return Reply::Of(TRY(s->SaveImportSourceProfile(ctx, profile)));
          });
}

}  // namespace zentora::mcp
