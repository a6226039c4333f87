// The cloud file tools (list, create, rename or move, delete in any storage
// scope) and the saved environment tools.
#include "services/fs/fs_service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

// Adds the four fields that pick a storage scope after the tool's own properties. The list is
// taken by value, so a caller can pass a braced list and get the extended one back. The tools
// using it leave these fields out of their required lists, so an agent may omit them all.
Properties WithScope(Properties props) {
  props.emplace_back("domain", PropScopeDomain());
  props.emplace_back("line", PropScopeLine());
  props.emplace_back("scopeType", PropScopeType());
  props.emplace_back("teamId", PropScopeTeamID());
  return props;
}

// Shared by the two paged environment tools. Their handlers pass IntArg's value on as it is, so an
// absent page leaves here as 0 and the default of 1 in the text is not applied at this level.
json::OrderedValue PropPage() { return PropInt("页码，从 1 开始，默认 1"); }

}  // namespace

// The file handlers keep one order: required arguments, then the scope, then the service, then the
// call. A missing path is therefore reported before a missing service, and nothing reaches the
// service until all of them have passed.
void RegisterFsTools(Registry& registry, const Handles& deps) {
  Declare(registry, "fs_list_files",
          ObjectSchema(WithScope({{"path", PropString("要列出的文件夹绝对路径，例如 / 或 /dataset")}}), {"path"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            // The setting service is handed over as a raw pointer without Need, so its absence
            // does not stop the tool here; ResolveScope has to cope with null.
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            // The path sits between the line and the scope type in the service's parameters, not
            // at the end. The other file calls follow the same pattern.
            return Reply::Of(TRY(fs->ListFiles(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId)));
          });
  Declare(registry, "fs_create_folder",
          ObjectSchema(WithScope({{"path", PropString("要新建的文件夹绝对路径")}}), {"path"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            TRY(fs->CreateFolder(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId));
            return Reply();
          });
  Declare(registry, "fs_rename_path",
          ObjectSchema(WithScope({{"sourcePath", PropString("源路径（绝对路径）")},
                                  {"targetPath", PropString("目标路径（绝对路径）")}}),
                       {"sourcePath", "targetPath"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto source = TRY(RequiredString(args, "sourcePath"));
            auto target = TRY(RequiredString(args, "targetPath"));
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            // One scope is resolved for both paths, so a rename or move stays within a single
            // region and storage scope. The source goes before the target; both are strings, so
            // swapping them would still compile.
            TRY(fs->UpdatePath(ctx, scope.domain, scope.line, source, target, scope.scopeType, scope.teamId));
            return Reply();
          });
  Declare(registry, "fs_delete_path", ObjectSchema(WithScope({{"path", PropString("要删除的绝对路径")}}), {"path"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            // The path is passed on exactly as given, and a refusal by the service comes back as
            // the tool's error. An empty reply means the delete call succeeded.
            TRY(fs->DeletePath(ctx, scope.domain, scope.line, path, scope.scopeType, scope.teamId));
            return Reply();
          });
}

void RegisterEnvironmentTools(Registry& registry, const Handles& deps) {
  // Of the scope fields only domain is offered, because only scope.domain is used in the call.
  // Nothing is required: a call with no arguments is a valid listing.
  Declare(registry, "environment_list",
          ObjectSchema({{"domain", PropScopeDomain()}, {"page", PropPage()}, {"keywords", PropString("关键字")}}, {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            auto scope = ResolveScope(args, deps->Setting.get());
            // The last two arguments are fixed here and not offered to the agent, so the listing
            // can be narrowed only by region, page and keywords.
            return Reply::Of(
                TRY(fs->ListEnvironments(ctx, scope.domain, IntArg(args, "page"), StringArg(args, "keywords"), {}, 0)));
          });
  Declare(registry, "environment_get_quota", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            return Reply::Of(TRY(fs->GetEnvironmentQuota(ctx)));
          });
  Declare(registry, "environment_list_transfers", ObjectSchema({{"page", PropPage()}}, {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            return Reply::Of(TRY(fs->ListEnvironmentTransfers(ctx, IntArg(args, "page"))));
          });
  // The path lies inside an environment, so the storage scope type and team have no part: the
  // schema leaves them out and only the region and line of the resolved scope are passed.
  Declare(registry, "environment_check_file",
          ObjectSchema(
              {{"path", PropString("环境内文件的绝对路径")}, {"domain", PropScopeDomain()}, {"line", PropScopeLine()}},
              {"path"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto path = TRY(RequiredString(args, "path"));
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            return Reply::Of(TRY(fs->CheckEnvironmentFile(ctx, scope.domain, scope.line, path)));
          });
  Declare(registry, "environment_rename",
          ObjectSchema({{"id", PropInt("环境 ID")}, {"name", PropString("新的环境名称")}}, {"id", "name"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto name = TRY(RequiredString(args, "name"));
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            // Both the id and the new name have been required above, so a call lacking either
            // never reaches the service.
            TRY(fs->RenameEnvironment(ctx, id, name));
            return Reply();
          });
  Declare(registry, "environment_delete", ObjectSchema({{"id", PropInt("环境 ID")}}, {"id"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            TRY(fs->DeleteEnvironment(ctx, id));
            return Reply();
          });
  Declare(registry, "environment_recover", ObjectSchema({{"id", PropInt("环境 ID")}}, {"id"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            // Takes the same environment id as environment_delete.
            TRY(fs->RecoverEnvironment(ctx, id));
            return Reply();
          });
  Declare(registry, "environment_transfer",
          ObjectSchema({{"id", PropInt("环境 ID")}, {"targetDomain", PropInt("目标区域 ID")}}, {"id", "targetDomain"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            int64_t target = IntArg(args, "targetDomain");
            // IntArg gives 0 for an absent or non-numeric value, so 0 is treated as missing, as
            // with the domain in the account tools. A call with id 7 and no targetDomain fails
            // here, before the service is looked up. Other values, negative ones included, are
            // left to the service.
            if (target == 0) return Fail(MissingArg("targetDomain"));
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            TRY(fs->TransferEnvironment(ctx, id, target));
            return Reply();
          });
  // The id here is that of a transfer task, not of an environment, although both arguments are
  // called id.
  Declare(registry, "environment_operate_transfer",
          ObjectSchema({{"id", PropInt("迁移任务 ID")}, {"action", PropEnum("操作", {"cancel", "retry"})}},
                       {"id", "action"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            // The schema lists cancel and retry, but the handler itself only requires the argument
            // and passes its text on unchanged. A new action needs the enum here and support in
            // the service.
            auto action = TRY(RequiredString(args, "action"));
            auto* fs = TRY(Need(deps->Fs, kNoFs));
            TRY(fs->OperateEnvironmentTransfer(ctx, id, action));
            return Reply();
          });
}

}  // namespace zentora::mcp
