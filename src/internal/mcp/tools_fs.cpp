// The cloud file tools (list, create, rename or move, delete in any storage
// scope) and the saved environment tools.
#include "internal/mcp/tools.h"
#include "services/fs/fs_service.h"

namespace zentora::mcp {

namespace {

// Takes its own copy and appends the four scope arguments after the tool's own. The tools below
// never list them as required, so a call may leave out any of them.
Properties WithScope(Properties props) {
  props.emplace_back("domain", PropScopeDomain());
  props.emplace_back("line", PropScopeLine());
  props.emplace_back("scopeType", PropScopeType());
  props.emplace_back("teamId", PropScopeTeamID());
  return props;
}

// The environment operations of the file service. Until the service offers
// them every call answers the file service's unavailable text, after the
// tool's own argument checks.
struct Environments {
  fs::FsService* fs = nullptr;
  // The pointer is not used here: the answer is the same text that NeedEnvironments passes to Need
  // for a missing service.
  Result<Reply> Unavailable() const { return Fail(Error::Text(std::string(kNoFs))); }
};

// The error from Need leaves through TRY before the struct is built. The struct holds a plain
// pointer and shares no ownership, so it is meant to live only as long as the handler call.
Result<Environments> NeedEnvironments(const std::shared_ptr<fs::FsService>& fs) {
  return Environments{TRY(Need(fs, kNoFs))};
}

// The first page and the default are stated in the description alone; the schema carries no
// minimum or default field.
json::OrderedValue PropPage() { return PropInt("页码，从 1 开始，默认 1"); }

}  // namespace

// The handlers capture this, so the registry must stay alive and at the same address while any of
// them can run. Each one reads its required arguments before it asks for the file service, so a
// missing path is reported first even when the service is absent too.
void Registry::RegisterFsTools() {
  Declare("fs_list_files",
          ObjectSchema(WithScope({{"path", PropString("要列出的文件夹绝对路径，例如 / 或 /dataset")}}), {"path"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            // The settings service is passed along because the scope arguments are described as
            // defaulting to the client's current selection. It is fetched from deps() during the
            // call, not at registration.
            auto scope = ResolveScope(args, deps().Setting.get());
            auto* fs = TRY(Need(deps().Fs, kNoFs));
            // The inner TRY unwraps the listing or returns the service's error. Reply::Of encodes
            // the listing at once, so the reply does not depend on it afterwards.
            return Reply::Of(TRY(fs->ListFiles(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId)));
          });
  Declare("fs_create_folder", ObjectSchema(WithScope({{"path", PropString("要新建的文件夹绝对路径")}}), {"path"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            auto scope = ResolveScope(args, deps().Setting.get());
            auto* fs = TRY(Need(deps().Fs, kNoFs));
            // Only the failure matters here: TRY returns it, so the empty reply below is reached
            // only after the service has succeeded.
            TRY(fs->CreateFolder(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId));
            return Reply();
          });
  Declare("fs_rename_path",
          ObjectSchema(WithScope({{"sourcePath", PropString("源路径（绝对路径）")},
                                  {"targetPath", PropString("目标路径（绝对路径）")}}),
                       {"sourcePath", "targetPath"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            // Tested in this order, so a call without either path names sourcePath. Both values
            // are trimmed before use.
            auto source = TRY(RequiredString(args, "sourcePath"));
            auto target = TRY(RequiredString(args, "targetPath"));
            // One scope is resolved for both paths, so a single call cannot move something from
            // one scope to another.
            auto scope = ResolveScope(args, deps().Setting.get());
            auto* fs = TRY(Need(deps().Fs, kNoFs));
            TRY(fs->UpdatePath(ctx, scope.domain, scope.line, source, target, scope.scopeType, scope.teamId));
            return Reply();
          });
  Declare("fs_delete_path", ObjectSchema(WithScope({{"path", PropString("要删除的绝对路径")}}), {"path"}),
          [this](const Context& ctx, const Args& args) -> Result<Reply> {
            // A blank path ends here as a missing argument, so DeletePath is never called with an
            // empty one.
            auto path = TRY(RequiredString(args, "path"));
            auto scope = ResolveScope(args, deps().Setting.get());
            auto* fs = TRY(Need(deps().Fs, kNoFs));
            TRY(fs->DeletePath(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId));
            return Reply();
          });
}

// The handlers share one shape: argument checks, then NeedEnvironments, then Unavailable. Keeping
// the checks in front lets environment_rename with an id of 5 and no name complain about the name
// and not about the service.
void Registry::RegisterEnvironmentTools() {
  Declare("environment_list",
          ObjectSchema({{"domain", PropScopeDomain()}, {"page", PropPage()}, {"keywords", PropString("关键字")}}, {}),
          [this](const Context&, const Args&) -> Result<Reply> {
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  // With both lists empty the schema still has every field: "properties" is {} and "required" is
  // [].
  Declare("environment_get_quota", ObjectSchema({}, {}), [this](const Context&, const Args&) -> Result<Reply> {
    auto env = TRY(NeedEnvironments(deps().Fs));
    return env.Unavailable();
  });
  Declare("environment_list_transfers", ObjectSchema({{"page", PropPage()}}, {}),
          [this](const Context&, const Args&) -> Result<Reply> {
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_check_file",
          ObjectSchema(
              {{"path", PropString("环境内文件的绝对路径")}, {"domain", PropScopeDomain()}, {"line", PropScopeLine()}},
              {"path"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            // The value is discarded; the call is made for its check alone.
            TRY(RequiredString(args, "path"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_rename",
          ObjectSchema({{"id", PropInt("环境 ID")}, {"name", PropString("新的环境名称")}}, {"id", "name"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            // Zero counts as missing while a negative id passes. The id is tested before the name,
            // so it is the one reported when both are absent.
            TRY(RequiredInt64(args, "id"));
            TRY(RequiredString(args, "name"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_delete", ObjectSchema({{"id", PropInt("环境 ID")}}, {"id"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredInt64(args, "id"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_recover", ObjectSchema({{"id", PropInt("环境 ID")}}, {"id"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredInt64(args, "id"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_transfer",
          ObjectSchema({{"id", PropInt("环境 ID")}, {"targetDomain", PropInt("目标区域 ID")}}, {"id", "targetDomain"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredInt64(args, "id"));
            // Gives the same outcome as RequiredInt64: absent and 0 both end in the
            // missing-argument error, naming targetDomain.
            if (IntArg(args, "targetDomain") == 0) return Fail(MissingArg("targetDomain"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
  Declare("environment_operate_transfer",
          ObjectSchema({{"id", PropInt("迁移任务 ID")}, {"action", PropEnum("操作", {"cancel", "retry"})}},
                       {"id", "action"}),
          [this](const Context&, const Args& args) -> Result<Reply> {
            TRY(RequiredInt64(args, "id"));
            // Tests only that some text is present; the two permitted words appear in the schema's
            // enum.
            TRY(RequiredString(args, "action"));
            auto env = TRY(NeedEnvironments(deps().Fs));
            return env.Unavailable();
          });
}

}  // namespace zentora::mcp
