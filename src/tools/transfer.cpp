// The transfer tools: list tasks and subtasks, queue downloads, uploads and
// imports, control one task, pause a kind, and show a task's local path in
// the file manager.
#include <algorithm>

#include "base/strings.h"
#include "services/transfer/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

using transfer::TransferService;

// The queue kinds a task can have. The same list feeds a tool's schema through PropKind and its
// check through RequireKind, so pass one list to both or the tool will advertise values it then
// refuses. Entries must be lower case, because RequireKind lowers the argument and then compares
// exactly.
const std::vector<std::string> kTaskKinds = {"download", "upload", "import"};
// "all" belongs to transfer_pause_all alone. It must not reach KindOf, which would turn a word it
// cannot parse into a download.
const std::vector<std::string> kPauseKinds = {"download", "upload", "import", "all"};
// Imports are left out. The handler of transfer_open_path treats whatever is not "download" as an
// upload, so a kind added here needs its own branch there.
const std::vector<std::string> kPathKinds = {"download", "upload"};

json::OrderedValue PropKind(const std::vector<std::string>& kinds) { return PropEnum("任务类型", kinds); }

// The kind argument, trimmed and lower-cased, and one of `kinds`.
Result<std::string> RequireKind(const Args& args, const std::vector<std::string>& kinds) {
  // Case does not matter to the caller: "Upload" becomes "upload" here and passes. A missing
  // argument leaves through TRY before the list is searched.
  auto kind = strings::ToLower(TRY(RequiredString(args, "kind")));
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    std::string joined;
    // The separator goes in front of each entry except the first, since only then is `joined`
    // still empty. For kTaskKinds this gives "download、upload、import", so the error names the
    // values this particular tool takes.
    for (const auto& k : kinds) joined += (joined.empty() ? "" : "、") + k;
    return Fail(Error::Text("kind 只能是 " + joined));
  }
  return kind;
}

// Adds the four arguments that say which drive space a queue tool works in. They are appended to a
// copy of the tool's own properties, so those stay first in the schema. No tool lists them as
// required, and the handlers read them back together through ResolveScope.
Properties WithScope(Properties props) {
  props.emplace_back("domain", PropScopeDomain());
  props.emplace_back("line", PropScopeLine());
  props.emplace_back("scopeType", PropScopeType());
  props.emplace_back("teamId", PropScopeTeamID());
  return props;
}

// Describes one flat object that holds the fields of all four source types, told apart by the
// prefix of their names and by the sourceType given in each description. The empty last list marks
// no field as required, because the schema does not express that the needed fields depend on
// sourceType.
json::OrderedValue ImportSourceSchema() {
  return PropObject("导入源配置，按 sourceType 填写对应字段",
                    {{"sourceType", PropEnum("导入源类型", {"netdisk", "http", "s3", "ssh"})},
                     {"netdiskDomain", PropInt("sourceType=netdisk：源网盘区域")},
                     {"netdiskLine", PropString("sourceType=netdisk：源网盘线路")},
                     {"netdiskPath", PropString("sourceType=netdisk：源文件路径，以 / 结尾表示整个目录")},
                     {"netdiskScopeType", PropString("sourceType=netdisk：源网盘空间类型")},
                     {"netdiskTeamID", PropInt("sourceType=netdisk：源团队 ID")},
                     {"httpURL", PropString("sourceType=http：HTTP/HTTPS 链接")},
                     {"s3Endpoint", PropString("sourceType=s3：Endpoint")},
                     {"s3Region", PropString("sourceType=s3：Region")},
                     {"s3Bucket", PropString("sourceType=s3：Bucket")},
                     {"s3Key", PropString("sourceType=s3：Object Key，以 / 结尾表示整个目录")},
                     {"s3AccessKeyID", PropString("sourceType=s3：Access Key ID")},
                     {"s3SecretAccessKey", PropString("sourceType=s3：Secret Access Key")},
                     {"s3SessionToken", PropString("sourceType=s3：Session Token（可选）")},
                     {"s3PathStyle", PropBool("sourceType=s3：是否使用 path-style 寻址")},
                     {"sshHost", PropString("sourceType=ssh：远端主机")},
                     {"sshPort", PropInt("sourceType=ssh：端口，默认 22")},
                     {"sshUsername", PropString("sourceType=ssh：用户名")},
                     {"sshPath", PropString("sourceType=ssh：远端文件路径，以 / 结尾表示整个目录")},
                     {"sshAuthType", PropEnum("sourceType=ssh：授权方式", {"password", "privateKey"})},
                     {"sshPassword", PropString("sourceType=ssh：密码")},
                     {"sshPrivateKey", PropString("sourceType=ssh：私钥内容（PEM）")},
                     {"sshPassphrase", PropString("sourceType=ssh：私钥口令（可选）")}},
                    {});
}

// Decodes the "items" argument into the request type of the calling tool. T cannot be deduced from
// the arguments, so each caller names it: DownloadRequest, UploadRequest or ImportRequest.
template <typename T>
Result<std::vector<T>> RequiredItems(const Args& args) {
  auto items = TRY(DecodeListArg<T>(args, "items"));
  // An empty list gets the same answer as a missing one, so the engine is not asked to queue
  // nothing and the caller does not get a success for it.
  if (items.empty()) return Fail(MissingArg("items"));
  return items;
}

// The kind argument as the engine takes it; RequireKind has checked it.
transfer::TaskKind KindOf(const std::string& kind) {
  // The fallback only satisfies the return type for kinds that RequireKind has let through from
  // kTaskKinds. Called with an unchecked word it would quietly pick the download queue, so keep
  // the check in front of each call.
  return transfer::parseKind(kind).value_or(transfer::TaskKind::kDownload);
}

}  // namespace

// Declares each tool with its schema and its handler. A handler captures its own copy of deps, not
// a reference to this parameter, so it can run after this function has returned. The engine is
// looked up through Need on each call, and TRY ends the handler with the error of the first step
// that fails.
void RegisterTransferTools(Registry& registry, const Handles& deps) {
  Declare(registry, "transfer_list_tasks", ObjectSchema({{"kind", PropKind(kTaskKinds)}}, {"kind"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // Arguments are read before the engine is looked up, so a wrong kind is reported as
            // such even when there is no transfer service.
            auto kind = TRY(RequireKind(args, kTaskKinds));
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            return Reply::Of(TRY(engine->List(ctx, KindOf(kind))));
          });
  Declare(registry, "transfer_list_subtasks",
          ObjectSchema({{"kind", PropKind(kTaskKinds)}, {"parentId", PropInt("父任务 ID")}}, {"kind", "parentId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequireKind(args, kTaskKinds));
            // Subtasks are found by kind and parent together, so the parent ID has to be given
            // along with the kind it was listed under.
            auto parent = TRY(RequiredInt64(args, "parentId"));
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            return Reply::Of(TRY(engine->ListSubtasks(ctx, KindOf(kind), parent)));
          });
  Declare(
      registry, "transfer_queue_downloads",
      ObjectSchema(
          WithScope({{"items", PropArray("下载项", PropObject("下载项",
                                                              {{"path", PropString("网盘中的绝对路径")},
                                                               {"name", PropString("保存的文件名，省略时取路径末段")},
                                                               {"isDir", PropBool("是否目录")},
                                                               {"size", PropInt("文件大小（字节，可选）")}},
                                                              {"path"}))}}),
          {"items"}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        // The items are decoded and checked before the scope is resolved, so a call without items
        // ends here and leaves the settings and the engine untouched.
        auto items = TRY(RequiredItems<transfer::DownloadRequest>(args));
        // Combines the scope arguments with the settings service into one domain, line, scope type
        // and team. It is not wrapped in TRY: it hands back a scope and not an error, so the
        // handler goes straight on.
        auto scope = ResolveScope(args, deps->Setting.get());
        auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
        return Reply::Of(
            TRY(engine->QueueDownloads(ctx, scope.domain, scope.line, items, scope.scopeType, scope.teamId)));
      });
  Declare(
      registry, "transfer_queue_uploads",
      ObjectSchema(
          WithScope({{"targetPath", PropString("网盘目标目录的绝对路径")},
                     {"items", PropArray("本机路径列表",
                                         PropObject("待上传项", {{"path", PropString("本机绝对路径（文件或目录）")}},
                                                    {"path"}))}}),
          {"targetPath", "items"}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        // One target directory serves the whole batch. It is read before the items, so a call that
        // lacks both hears about targetPath first.
        auto target = TRY(RequiredString(args, "targetPath"));
        auto items = TRY(RequiredItems<transfer::UploadRequest>(args));
        auto scope = ResolveScope(args, deps->Setting.get());
        auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
        return Reply::Of(
            TRY(engine->QueueUploads(ctx, scope.domain, scope.line, target, items, scope.scopeType, scope.teamId)));
      });
  Declare(registry, "transfer_queue_imports",
          ObjectSchema(
              WithScope({{"items",
                          PropArray("导入项",
                                    PropObject("导入项",
                                               {{"name", PropString("显示名称，省略时取目标路径末段")},
                                                {"targetPath", PropString("网盘中的目标路径（绝对路径）")},
                                                {"totalBytes", PropInt("源文件大小（字节，可省略，客户端会自行探测）")},
                                                {"options", ImportSourceSchema()}},
                                               {"targetPath", "options"}))}}),
              {"items"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // Each import carries its own target path and source options, which is why this call
            // passes no shared target as the upload tool does.
            auto items = TRY(RequiredItems<transfer::ImportRequest>(args));
            auto scope = ResolveScope(args, deps->Setting.get());
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            return Reply::Of(
                TRY(engine->QueueImports(ctx, scope.domain, scope.line, items, scope.scopeType, scope.teamId)));
          });
  Declare(registry, "transfer_control_task",
          ObjectSchema({{"kind", PropKind(kTaskKinds)},
                        {"taskId", PropInt("任务 ID")},
                        {"action", PropEnum("操作", {"pause", "resume", "cancel", "retry", "clear"})}},
                       {"kind", "taskId", "action"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequireKind(args, kTaskKinds));
            auto id = TRY(RequiredInt64(args, "taskId"));
            auto action = TRY(RequiredString(args, "action"));
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            auto parsed = transfer::parseAction(action);
            // The schema's enum only describes the choices; this is where a word that parseAction
            // does not know is turned into an error. Unlike the kind, the action is passed on
            // without being lower-cased here.
            if (!parsed) return Fail(Error::Text("action 只能是 pause、resume、cancel、retry 或 clear"));
            TRY(engine->Control(ctx, KindOf(kind), *parsed, id));
            // The engine returns nothing to show, so an empty reply stands for success and a
            // failure has already left through TRY.
            return Reply();
          });
  Declare(registry, "transfer_pause_all", ObjectSchema({{"kind", PropKind(kPauseKinds)}}, {"kind"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // This check has to come before parseKind below. There an empty result means every
            // kind, so a typo such as "al" must be refused here or it would pause all the queues.
            auto kind = TRY(RequireKind(args, kPauseKinds));
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            // "all" names no kind: every kind is paused.
            TRY(engine->PauseAll(ctx, transfer::parseKind(kind)));
            return Reply();
          });
  Declare(registry, "transfer_open_path",
          ObjectSchema({{"kind", PropKind(kPathKinds)}, {"taskId", PropInt("任务 ID")}}, {"kind", "taskId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto kind = TRY(RequireKind(args, kPathKinds));
            auto id = TRY(RequiredInt64(args, "taskId"));
            auto* engine = TRY(Need(deps->Transfer, kNoTransfer));
            // Both reveal the task's entry in the file manager; neither opens the file.
            if (kind == "download") {
              TRY(engine->OpenDownloadPath(ctx, id));
            } else {
              // Only "upload" can arrive here, because RequireKind was given kPathKinds.
              TRY(engine->OpenUploadPath(ctx, id));
            }
            return Reply();
          });
}

}  // namespace zentora::mcp
