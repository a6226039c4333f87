// The instance tools (list, details, bills, monitor data, operations) and
// the rental tools (pools, images, account, teams, renting). Paying
// operations carry the price the agent showed the user; the instance
// service compares it with its own before anything is ordered.
#include "base/strings.h"
#include "internal/payment/price_guard.h"
#include "services/instance/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

namespace inst = services::instance;

// Shape of one port entry, shared by instance_execute_operation and rental_rent_instance. Both
// decode their list into OperationPort, so a change here has to fit that type and reaches both
// tools.
json::OrderedValue OperationPortSchema() {
  return PropObject("端口映射", {{"protocol", PropInt("协议：1=SSH，2=HTTP")}, {"srcPort", PropInt("容器内端口")}},
                    {"protocol", "srcPort"});
}

// Shape of one mount entry, shared by the same two tools and decoded into OperationMount. Source
// and dest are required; readOnly may be left out.
json::OrderedValue OperationMountSchema() {
  return PropObject("网盘挂载",
                    {{"source", PropString("网盘中的源路径")},
                     {"dest", PropString("容器内的绝对路径")},
                     {"readOnly", PropBool("是否只读挂载")}},
                    {"source", "dest"});
}

// 0 is a real choice here, GPU, so the handlers do not refuse a category of 0 the way a region of
// 0 is refused.
json::OrderedValue PropCategory() { return PropInt("算力类型：0=GPU，1=CPU"); }
// One list of image sources for both switching an image and browsing images to rent; only the
// description differs, since for switching the field matters to one action alone.
json::OrderedValue PropImageMode(std::string_view description) {
  return PropEnum(description, {"system", "group", "personal-env", "team-env"});
}
// Bills and monitor tools identify an instance by this string, while details and operations use
// the numeric id. The two are not interchangeable.
json::OrderedValue PropDisplayID() { return PropString("实例的 displayID"); }

}  // namespace

// Makes sure an entry command starts with a bash line, so agents may send just the command. The
// input is trimmed first; each case below then restores what is lacking. The result is never
// empty: blank input gives the bash line followed by a newline.
std::string EnsureEntryCommand(std::string_view command) {
  constexpr std::string_view kBash = "#!/bin/bash";
  std::string cmd(strings::TrimSpace(command));
  if (cmd.empty()) return std::string(kBash) + "\n";
  // Already a full script: returned trimmed, with no newline added at its end.
  if (cmd.starts_with(std::string(kBash) + "\n")) return cmd;
  // Catches text that begins with the bash path but has no newline right after it. The path alone
  // lost its newline to the trimming and gets it back here; a first line such as "#!/bin/bash -e"
  // keeps its option instead of gaining a second bash line above it.
  if (cmd.starts_with(kBash)) return cmd + "\n";
  // A plain command: "python a.py" becomes two lines, the bash line and then the command, each
  // ended by a newline.
  return std::string(kBash) + "\n" + cmd + "\n";
}

void RegisterInstanceTools(Registry& registry, const Handles& deps) {
  Declare(registry, "instance_list",
          ObjectSchema({{"page", PropInt("页码，从 1 开始，默认 1")},
                        {"perPage", PropInt("每页数量，1-100，默认 20")},
                        {"keywords", PropString("关键字，匹配实例名称或 ID")},
                        {"statuses", PropString("状态码，逗号分隔：2=运行中；8,9,10=已暂停；3,4,6=已释放；5,7,13="
                                                "不可用；留空表示全部")}},
                       {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // ListOptions is filled by position, and page and perPage are both integers, as
            // keywords and statuses are both text; swapping a pair would compile and query the
            // wrong thing. Values go on as read, so the defaults and the 1-100 range in the schema
            // are not enforced here.
            return Reply::Of(TRY(instances->ListInstances(
                ctx, inst::ListOptions{IntArg(args, "page"), IntArg(args, "perPage"), StringArg(args, "keywords"),
                                       StringArg(args, "statuses")})));
          });
  Declare(registry, "instance_get", ObjectSchema({{"id", PropInt("实例 ID")}}, {"id"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetInstance(ctx, id)));
          });
  Declare(registry, "instance_get_bills", ObjectSchema({{"displayId", PropDisplayID()}}, {"displayId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto display = TRY(RequiredString(args, "displayId"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetBills(ctx, display)));
          });
  Declare(registry, "instance_get_monitor", ObjectSchema({{"displayId", PropDisplayID()}}, {"displayId"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto display = TRY(RequiredString(args, "displayId"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetMonitor(ctx, display)));
          });
  Declare(registry, "instance_get_monitor_chart",
          ObjectSchema({{"displayId", PropDisplayID()},
                        {"chartTypes", PropArray("要获取的图表类型，取值 1-7", PropInt("图表类型"))}},
                       {"displayId", "chartTypes"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto display = TRY(RequiredString(args, "displayId"));
            auto types = IntSliceArg(args, "chartTypes");
            // An empty list is answered as a missing argument, so the service is never asked for a
            // chart of nothing. The 1 to 7 range is not checked here.
            if (types.empty()) return Fail(MissingArg("chartTypes"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetMonitorChart(ctx, display, types)));
          });
  // Reads what an operation needs before it is carried out. For a renewal or a paid resumption,
  // the schema of instance_execute_operation names this tool as the source of the price to
  // confirm, so the two are called in that order.
  Declare(registry, "instance_get_operation_data",
          ObjectSchema({{"id", PropInt("实例 ID")},
                        {"action", PropEnum("操作", {"resume", "renew-package", "save-team", "switch-image"})},
                        {"mode", PropImageMode("仅 switch-image：镜像来源")},
                        {"page", PropInt("仅 switch-image：镜像列表页码")},
                        {"keywords", PropString("仅 switch-image：镜像关键字")}},
                       {"id", "action"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto action = TRY(RequiredString(args, "action"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // Mode, page and keywords are described for switch-image only, yet are passed for
            // every action; for the others they are simply what the agent sent or the empty
            // defaults. The last field of the query is not open to the agent.
            return Reply::Of(TRY(
                instances->GetOperationData(ctx, id,
                                            inst::OperationQuery{action, StringArg(args, "mode"), IntArg(args, "page"),
                                                                 StringArg(args, "keywords"), ""})));
          });
  // Holds the simple actions that need no options beyond a remark text. Operations that carry
  // options or a price go through instance_execute_operation.
  Declare(registry, "instance_operate",
          ObjectSchema({{"id", PropInt("实例 ID")},
                        {"action", PropEnum("操作", {"remark", "pause", "release"})},
                        {"subject", PropString("action=remark 时的新备注，最多 100 字")}},
                       {"id", "action"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto action = TRY(RequiredString(args, "action"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // The subject is passed for each action, though the schema gives it a meaning only for
            // remark. It is not required here, so a remark without text also reaches the service.
            TRY(instances->Operate(ctx, id, action, StringArg(args, "subject")));
            return Reply();
          });
  // One schema covers many actions, so only id and action can be required; which of the other
  // fields matter depends on the action, and their descriptions say so to the agent.
  Declare(registry, "instance_execute_operation",
          ObjectSchema({{"id", PropInt("实例 ID")},
                        {"action", PropEnum("操作", {"reset-password", "clone", "reset-system", "switch-image",
                                                     "save-personal", "save-team", "cancel-save", "cancel-migration",
                                                     "renew-package", "switch-billing", "resume", "sync-storage"})},
                        {"subject", PropString("保存环境时的环境名称，最多 100 字")},
                        {"releaseAfterSave", PropBool("保存环境后是否释放实例")},
                        {"volumeId", PropString("save-team：团队子网盘 ID")},
                        {"imageId", PropInt("switch-image：目标镜像 ID")},
                        {"snapshotId", PropInt("switch-image：目标环境（快照）ID，与 imageId 二选一")},
                        {"paymentType", PropInt("resume：计费方式")},
                        {"hardwareQty", PropInt("resume：算力单位数")},
                        {"autoSwitch", PropBool("renew-package：是否切换计费方式")},
                        {"command", PropString("入口命令，必须以 #!/bin/bash 一行开头")},
                        {"envs", PropString("环境变量，每行 KEY=VALUE")},
                        {"ports", PropArray("端口映射，切换镜像或恢复时使用", OperationPortSchema())},
                        {"mounts", PropArray("网盘挂载，恢复时使用", OperationMountSchema())},
                        {"vncSupport", PropBool("是否开启 VNC")},
                        {"tmuxSupport", PropBool("是否开启 tmux")},
                        {"expectedPriceCent", PropInt("应付金额，单位分：renew-package 与按包日/周/月恢复时必填，取自 "
                                                      "instance_get_operation_data；价格不一致会被拒绝")}},
                       {"id", "action"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto id = TRY(RequiredInt64(args, "id"));
            auto action = TRY(RequiredString(args, "action"));
            // Both lists are decoded before the service is looked up, so a malformed entry ends
            // the call before any operation starts.
            auto ports = TRY(DecodeListArg<inst::OperationPort>(args, "ports"));
            auto mounts = TRY(DecodeListArg<inst::OperationMount>(args, "mounts"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // Options are filled the same way for every action, without branching on it. Fields
            // the agent left out hold zero, false or empty text, and choosing the relevant ones is
            // left to the service.
            inst::OperationOptions options;
            options.action = action;
            options.subject = StringArg(args, "subject");
            options.releaseAfterSave = BoolArg(args, "releaseAfterSave");
            options.volumeID = StringArg(args, "volumeId");
            // Image and snapshot are alternatives by the schema, but both are copied as given;
            // this handler does not check that just one is set.
            options.imageID = Int64Arg(args, "imageId");
            options.snapshotID = Int64Arg(args, "snapshotId");
            options.hardwareQty = IntArg(args, "hardwareQty");
            options.paymentType = IntArg(args, "paymentType");
            options.autoSwitch = BoolArg(args, "autoSwitch");
            // Never empty, even when the agent sent no command: the option then holds the bare
            // bash line. The service therefore cannot take an empty command as the sign that none
            // was given.
            options.command = EnsureEntryCommand(StringArg(args, "command"));
            options.envs = StringArg(args, "envs");
            // Moved rather than copied; neither list may be read again after this point.
            options.ports = std::move(ports);
            options.mounts = std::move(mounts);
            options.vncSupport = BoolArg(args, "vncSupport");
            options.tmuxSupport = BoolArg(args, "tmuxSupport");
            // Renewals and paid resumptions are refused by the service without
            // the price the user confirmed.
            options.expectedPriceCent = Int64Arg(args, "expectedPriceCent");
            // Hands the options over for good. Unlike instance_operate, the service's result is
            // sent back as the reply.
            return Reply::Of(TRY(instances->ExecuteOperation(ctx, id, std::move(options))));
          });
}

// The tools build on each other: rental_list_pools supplies the pool id and the price,
// rental_list_images needs that pool id, and rental_rent_instance takes the pool, an image or
// snapshot and the quoted price. Only the last one places an order.
void RegisterRentalTools(Registry& registry, const Handles& deps) {
  Declare(registry, "rental_list_pools", ObjectSchema({{"category", PropCategory()}}, {"category"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // The filter argument is fixed here, so an agent can narrow the pools by category
            // only.
            return Reply::Of(TRY(instances->ListRentalPools(ctx, IntArg(args, "category"), {})));
          });
  Declare(registry, "rental_list_images",
          ObjectSchema({{"resourcePoolID", PropString("资源池 ID，取自 rental_list_pools 的 resource_pool_id")},
                        {"category", PropCategory()},
                        {"mode", PropImageMode("镜像来源")},
                        {"page", PropInt("页码，从 1 开始，默认 1")},
                        {"perPage", PropInt("每页数量，1-60，默认 12")},
                        {"keywords", PropString("关键词，多个关键词用空格分隔，最多 5 个")}},
                       {"resourcePoolID", "category", "mode"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // Pool and mode must be present. The category is passed on without such a check,
            // because its 0 stands for GPU and cannot also mean missing.
            auto pool = TRY(RequiredString(args, "resourcePoolID"));
            auto mode = TRY(RequiredString(args, "mode"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            // Filled by position like the instance list's options, with the two text fields on
            // either side of the category. The page defaults and the 1-60 limit are told to the
            // agent but not applied here.
            return Reply::Of(TRY(instances->ListRentalImages(
                ctx, inst::RentalImageQuery{pool, IntArg(args, "category"), mode, IntArg(args, "page"),
                                            IntArg(args, "perPage"), StringArg(args, "keywords")})));
          });
  Declare(registry, "rental_get_account", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetRentalAccount(ctx)));
          });
  Declare(registry, "rental_list_teams", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->ListRentalTeams(ctx)));
          });
  Declare(registry, "rental_get_image_config", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            return Reply::Of(TRY(instances->GetImageConfig(ctx)));
          });
  // The price is the total for all units, not per unit. By the schema's formula, an hourly price
  // of 2490 millicent for 2 units is 4.98, rounded to 5 cents; a package at 9900 cents for 2 units
  // is 19800. The handler does no such sum: it carries the agent's figure to the service.
  Declare(registry, "rental_rent_instance",
          ObjectSchema({{"resourcePoolID", PropString("资源池 ID，取自 rental_list_pools")},
                        {"category", PropCategory()},
                        {"quantity", PropInt("租用数量（算力单位，需为 unitStep 的整数倍）")},
                        {"expectedPriceCent",
                         PropInt("报价，单位分。按时计费=round(priceMillicent/1000×算力单位数)；包日/周/月=套餐 "
                                 "priceCent×算力单位数。必须取自最新一次 rental_list_pools")},
                        {"paymentType", PropInt("计费方式：0=按时，5=按日，3=按周，1=按月")},
                        {"imageId", PropInt("镜像 ID，与 snapshotId 二选一")},
                        {"snapshotId", PropInt("环境（快照）ID，与 imageId 二选一")},
                        {"command", PropString("入口命令，省略时使用 #!/bin/bash")},
                        {"envs", PropString("环境变量，格式 KEY=VALUE;KEY2=VALUE2")},
                        {"ports", PropArray("端口映射", OperationPortSchema())},
                        {"mounts", PropArray("网盘挂载，省略时默认挂载 / 到 /mnt", OperationMountSchema())},
                        {"autoSwitch", PropBool("到期后是否自动转按时计费")},
                        {"vncSupport", PropBool("是否开启 VNC")},
                        {"tmuxSupport", PropBool("是否开启 tmux")}},
                       {"resourcePoolID", "category", "quantity", "expectedPriceCent", "paymentType"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto pool = TRY(RequiredString(args, "resourcePoolID"));
            int64_t quantity = IntArg(args, "quantity");
            // Zero and negative quantities are both reported as missing. That the quantity is a
            // multiple of unitStep is not checked at this point.
            if (quantity <= 0) return Fail(MissingArg("quantity"));
            // Absence is tested apart from the value, because Int64Arg alone could not tell a
            // missing price from a 0. The agent thus gets a message that fits, and both send it
            // back to rental_list_pools for a quote.
            if (!HasArg(args, "expectedPriceCent")) {
              return Fail(Error::Text("缺少必填参数 expectedPriceCent：请先调用 rental_list_pools 读取报价"));
            }
            // A price of 0 (null, text or a zero) was never shown to the user.
            int64_t price = Int64Arg(args, "expectedPriceCent");
            // Stops the call before any options are built, so no rental request leaves this
            // handler without a price that passes this check.
            if (!payment::IsShownPrice(price)) {
              return Fail(Error::Text("expectedPriceCent 必须大于 0（单位分）：请先调用 rental_list_pools 读取报价"));
            }
            // A malformed port or mount ends the call here, while nothing has been ordered yet.
            auto ports = TRY(DecodeListArg<inst::OperationPort>(args, "ports"));
            auto mounts = TRY(DecodeListArg<inst::OperationMount>(args, "mounts"));
            auto* instances = TRY(Need(deps->Instance, kNoInstance));
            inst::RentalOptions options;
            options.resourcePoolID = pool;
            options.category = IntArg(args, "category");
            options.quantity = quantity;
            options.imageID = Int64Arg(args, "imageId");
            options.snapshotID = Int64Arg(args, "snapshotId");
            // 0 is hourly billing, a valid choice, so it is not refused as a quantity of 0 is.
            options.paymentType = IntArg(args, "paymentType");
            // Uses the value checked above rather than reading the argument again, so the price
            // that passed the check is the one sent.
            options.expectedPriceCent = price;
            options.autoSwitch = BoolArg(args, "autoSwitch");
            // With no command given, this becomes the bare bash line the schema promises.
            options.command = EnsureEntryCommand(StringArg(args, "command"));
            // Passed on unparsed. The schema here asks for pairs separated by semicolons, whereas
            // instance_execute_operation asks for one pair per line, so text prepared for one tool
            // does not suit the other.
            options.envs = StringArg(args, "envs");
            options.ports = std::move(ports);
            // The default mount of / to /mnt described in the schema is not filled in here; an
            // omitted list goes on as decoded.
            options.mounts = std::move(mounts);
            options.vncSupport = BoolArg(args, "vncSupport");
            options.tmuxSupport = BoolArg(args, "tmuxSupport");
            // Kept last, after every check, since this is the call that can place an order.
            return Reply::Of(TRY(instances->RentInstance(ctx, std::move(options))));
          });
}

}  // namespace zentora::mcp
