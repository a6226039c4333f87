// The static tool table: name, title, description and write mark of every
// tool, by area in alphabetical order of the area.
#include <algorithm>

#include "tools/tools.h"

namespace zentora::mcp {

// Holds the wording agents see for each tool, apart from schemas and handlers, and looks it up by
// tool name. Declare calls FindToolText during registration, copies the row it finds into a Tool
// and aborts the process when there is none, so a new tool needs its row here before its Declare
// call can run. The link is the exact name alone: the order of rows has no effect on lookup and
// differs from the order in which RegisterAll calls the areas. The table is built once and then
// only read, which is what lets callers keep references and pointers into it.
const std::vector<ToolText>& ToolTable() {
  // A function-local static is built on the first call, and the language makes that safe when
  // threads race for it. The rows hold string views of literals, which live as long as the
  // program; a view of a temporary string would dangle. Adjacent literals are joined with nothing
  // between them, so "priceMill" and "icent" read as priceMillicent, and a space wanted at a break
  // must be inside one of the pieces. The write mark defaults to false in ToolText, so a row that
  // left it out would pass for a reading tool.
  static const std::vector<ToolText> table = {
      {"auth_get_user_info", "获取当前用户信息",
       "获取当前登录用户的信息：用户名、邮箱、手机号、已开通区域、配额、团队/课程/"
       "实例空间。凭据字段已移除。未登录时返回错误。",
       false},
      {"auth_has_session", "检查登录状态", "检查客户端是否持有登录会话。其他工具都依赖登录状态。", false},
      {"auth_list_team_subvolumes", "列出团队子网盘", "列出团队中有读写权限的子网盘：ID、名称、目录、配额与用量。",
       false},
      {"auth_register_user_domain", "开通个人区域", "为当前用户开通一个区域，开通后该区域才能使用。", true},
      {"auth_register_course_domain", "开通课程区域", "为指定课程开通一个区域。", true},

      {"domain_list", "列出可用区域",
       "列出当前账号可用的区域(domain)及其显示名称，用于选择实例、网盘和环境所在的区域。", false},

      {"environment_list", "列出我的环境",
       "分页列出已保存的环境（快照），返回 ID、名称、大小与状态。domain 省略时使用客户端当前选择的区域。", false},
      {"environment_get_quota", "查看环境配额", "查看账号的环境存储配额与用量。", false},
      {"environment_list_transfers", "列出环境迁移任务", "分页列出环境跨区域迁移任务及其进度与状态。", false},
      {"environment_check_file", "检查环境文件是否存在",
       "检查环境文件中某个路径的文件是否存在及其大小，用于确认环境所需的文件（例如 /workspace "
       "下的项目文件）是否已就绪。",
       false},
      {"environment_rename", "重命名环境", "重命名一个环境（快照）。", true},
      {"environment_delete", "删除环境", "删除一个环境。删除后该环境不可再用于创建实例，调用前必须向用户确认。", true},
      {"environment_recover", "恢复环境", "恢复一个已删除的环境。", true},
      {"environment_transfer", "迁移环境到其他区域",
       "把环境迁移到另一个区域。迁移异步进行，可用 environment_list_transfers 查看进度。", true},
      {"environment_operate_transfer", "取消或重试环境迁移", "取消或重试一个环境迁移任务。", true},

      {"fs_list_files", "列出网盘文件",
       "列出网盘中某个文件夹下的文件和文件夹，包括大小、修改时间和是否为文件夹。区域、线路与空间类型默认使用客户端当前"
       "选择。",
       false},
      {"fs_create_folder", "新建文件夹", "在网盘中新建文件夹。", true},
      {"fs_rename_path", "重命名或移动文件",
       "重命名文件或文件夹，或把它移动到同一区域的其他路径。移动会覆盖同名目标，调用前请确认。", true},
      {"fs_delete_path", "删除文件或文件夹", "删除文件或文件夹。删除不可撤销，调用前必须向用户确认目标路径。", true},

      {"instance_list", "列出我的实例",
       "分页列出账号下的实例（云主机），返回状态、硬件、镜像、连接信息与环境快照。凭据字段已移除。", false},
      {"instance_get", "查看实例详情",
       "按实例 ID 查看实例完整详情：状态、硬件、镜像、快照、计费订单、迁移与事件记录。凭据字段已移除。", false},
      {"instance_get_bills", "查看实例账单", "查看实例的计费明细与用量。displayId 取自实例详情的 displayID 字段。",
       false},
      {"instance_get_monitor", "查看实例监控快照",
       "查看实例当前的监控概览（实时 CPU、内存、GPU 与网络数据）。displayId 取自实例详情的 displayID 字段。", false},
      {"instance_get_monitor_chart", "查看实例监控曲线",
       "查看实例最近一小时的监控曲线。chartType 取值 1-7，对应客户端监控面板的各个图表。", false},
      {"instance_get_operation_data", "读取实例操作所需数据",
       "读取执行操作前需要用户确认的数据：resume 返回可用机器与余额，renew-package 返回余额，save-team "
       "返回可写的团队子网盘，switch-image 按 mode（system、group、personal-env、team-env）返回镜像或环境。",
       false},
      {"instance_operate", "执行实例基础操作",
       "执行实例基础操作：remark（修改备注，subject 为新备注，最多 100 字）、pause（关机，环境会保存）、release"
       "（释放实例，不可恢复）。调用前必须向用户确认。",
       true},
      {"instance_execute_operation", "执行实例高级操作",
       "执行实例高级操作：reset-password（重置连接密码）、clone（克隆）、reset-system（重装系统）、switch-"
       "image（切换镜像，需 "
       "imageId 或 snapshotId）、save-personal / save-team（保存为个人或团队环境，需 subject，save-team 还需 "
       "volumeId）、cancel-save（取消保存）、cancel-migration（取消迁移）、renew-package（续费套餐）、switch-billing"
       "（切换计费方式）、resume（恢复已暂停的实例）、sync-storage（同步存储）。renew-package "
       "与按包日/周/月恢复会扣费，需带 "
       "expectedPriceCent。多数操作不可撤销，调用前必须向用户确认。",
       true},

      {"log_export", "导出客户端日志", "把前端与后端日志打包为 ZIP 压缩包并返回其绝对路径，供用户反馈问题时使用。",
       true},

      {"rental_list_pools", "列出可选资源池（主机市场）",
       "列出主机市场的算力资源池（区域与机型），是租用实例的第一步。返回机型、算力单位步长（unitStep）、单价（priceMill"
       "icent）"
       "与可用数量。category：0=GPU，1=CPU。",
       false},
      {"rental_list_images", "列出可选镜像与环境",
       "列出资源池可用的镜像（系统、团队）或环境（个人、团队快照），是租用实例的第二步。mode 可选 "
       "system、group、personal-env、"
       "team-env。关键词最多 5 个，用空格分隔。",
       false},
      {"rental_get_account", "查看账户余额与Pellix", "查看账户余额与Pellix，用于租用前估算费用与可用时长。", false},
      {"rental_list_teams", "列出可租用的团队", "列出账号所在的团队，用于判断是否可用团队环境以及选择团队空间。",
       false},
      {"rental_get_image_config", "读取镜像搜索快捷配置", "读取镜像选择对话框的关键词快捷配置（image-config）。",
       false},
      {"rental_rent_instance", "租用实例（下单扣费）",
       "提交订单并创建实例，会真实扣费。下单前必须先用 rental_list_pools 读取资源与报价，并把报价原样填入 "
       "expectedPriceCent（必须大于 0）；价格不一致会被拒绝，需重新读取报价。quantity 为算力单位数，必须是 unitStep "
       "的整数倍。imageId 与 snapshotId "
       "二选一。paymentType：0=按时，5=按日，3=按周，1=按月。调用前必须向用户确认费用。",
       true},

      {"setting_get_preferences", "读取客户端偏好设置",
       "读取客户端当前的偏好设置：主题、下载目录、传输并发数、传输断点自动恢复、开发者模式。", false},
      {"setting_get_selection", "读取当前空间/区域/线路选择",
       "读取客户端当前选择的空间类型、团队、区域(domain)与线路(line)。这是其他工具默认使用的上下文。", false},
      {"setting_get_app_version", "读取客户端版本", "返回客户端当前的版本号。", false},
      {"setting_set_selection", "切换空间/区域/线路",
       "切换当前的空间类型、团队、区域与线路，会同时影响界面上展示的内容。空间类型可选 personal、team、course、"
       "instance。",
       true},
      {"setting_set_theme", "切换主题", "切换客户端主题：system（跟随系统）、light（浅色）、dark（深色）。", true},
      {"setting_set_download_dir", "设置下载目录", "修改下载文件保存到的本地文件夹。目录必须已存在。", true},
      {"setting_set_transfer_concurrency", "设置传输并发数", "设置同时进行的传输任务数，取值 1-5。", true},
      {"setting_set_auto_resume", "设置传输断点自动恢复", "开启或关闭「应用重启后自动恢复未完成的传输任务」。", true},
      {"setting_set_developer_mode", "设置开发者模式", "开启或关闭开发者模式。开启后客户端会读取测试渠道的更新清单。",
       true},
      {"setting_list_import_profiles", "列出导入源配置",
       "列出已保存的导入源配置（S3 或 SSH），包括 ID、名称、地址、Bucket "
       "等。密钥字段已被移除，导入时请让用户重新提供。",
       false},
      {"setting_save_import_profile", "保存导入源配置",
       "保存一个 S3 或 SSH 导入源配置，供之后导入时复用。profile 中的 id 省略时新建，填写已有 id 时更新。", true},
      {"setting_delete_import_profile", "删除导入源配置", "删除一个已保存的导入源配置，并返回剩余的配置。", true},

      {"terminal_open", "打开实例 SSH 终端",
       "在运行中的实例上打开交互式 SSH 终端（默认 120x32），返回 sessionId 供 terminal_write 与 terminal_read "
       "使用。首次遇到的主机密钥会自动记录，"
       "除非用户在客户端终端设置中关闭了自动信任；若返回的 sessionId 为空且带有 "
       "fingerprint，说明自动信任已关闭：不要自动回传 "
       "fingerprint，先请用户在客户端终端核对指纹，用户明确确认后再带 trustedFingerprint 重试。会话在 30 "
       "分钟无任何读写操作后才会被回收，中途离开不会丢失。",
       true},
      {"terminal_write", "向终端写入命令", "向已打开的终端会话写入内容。要执行命令请以 \\n 结尾。单次最长 65536 字节。",
       true},
      {"terminal_read", "读取终端输出",
       "读取自上次读取以来的终端输出，最多等待 10 秒。返回文本 data；若含非 UTF-8 字节则返回 dataBase64；closed "
       "表示会话已结束，异常结束时带 reason。连接断开（reason 非空）时可用 terminal_open 重新打开。",
       true},
      {"terminal_resize", "调整终端尺寸", "调整终端尺寸：列 2-500，行 1-200。", true},
      {"terminal_close", "关闭终端会话", "关闭一个终端会话及其 SSH 连接。", true},
      {"terminal_close_all", "关闭全部终端会话", "关闭全部终端会话（含用户在界面中打开的）。", true},

      {"transfer_list_tasks", "列出传输任务",
       "列出某一类的当前传输任务（kind：download=下载，upload=上传，import=导入），包括任务 "
       "ID、状态、进度、速度、错误信息与本地和网盘路径。",
       false},
      {"transfer_list_subtasks", "列出传输子任务",
       "列出文件夹任务的子任务（每个文件一个），用于查看文件夹传输的细粒度进度。", false},
      {"transfer_queue_downloads", "下载网盘文件到本机",
       "把网盘文件或文件夹加入下载队列，保存到客户端设置的下载目录；文件夹任务会先展开为子任务。返回创建的任务。",
       true},
      {"transfer_queue_uploads", "上传本机文件到网盘",
       "把本机文件和文件夹加入上传队列，上传到网盘的目标目录；文件夹任务会先展开。返回创建的任务。", true},
      {"transfer_queue_imports", "从外部源导入文件到网盘",
       "从其他网盘空间、HTTP 链接、S3 Bucket 或 SSH 主机导入文件或文件夹到网盘。异步执行，进度可用 transfer_list_tasks "
       "查看。目录源（路径以 / 结尾）会递归展开。",
       true},
      {"transfer_control_task", "暂停/恢复/取消/重试/清除传输任务",
       "操作一个传输任务。action：pause=暂停，resume=继续，cancel=取消（不可恢复），retry=重试失败任务，clear="
       "从列表移除已结束的任务。",
       true},
      {"transfer_pause_all", "暂停全部传输任务", "暂停全部传输任务。kind：download、upload、import 或 all。", true},
      {"transfer_open_path", "在文件管理器中打开任务路径",
       "在系统文件管理器中显示任务的本地路径（下载任务为其保存位置），只定位不打开文件。", true},

      {"update_check", "检查客户端更新",
       "检查是否有新版本。includeIgnored=true "
       "时忽略用户已「忽略此版本」的设置。只检查不安装，安装更新需要用户在客户端设置页操作。",
       false},
      {"update_ignore_version", "忽略某个版本", "把某个版本标记为忽略，自动检查将不再提示该版本。", true},
      {"update_download", "下载更新包", "下载 update_check 返回的更新包并校验。只下载不安装。", true},

      {"volume_get_capacity", "查看网盘容量与当前套餐",
       "查看区域网盘的已用与总容量、免费额度，以及当前付费套餐（容量、续费价、到期时间、自动续费）。没有付费套餐时 "
       "currentPackage 为 null，表示只有免费容量。金额单位是分，容量单位是 MB/GB。区域默认使用客户端当前选择。",
       false},
      {"volume_list_packages", "列出网盘套餐（扩容/更换）",
       "列出区域内可购买的网盘套餐，与客户端套餐页一致：没有付费套餐时 payPriceCent "
       "为新购价（已计入首月等优惠），已有套餐时为应补差价，升级按新旧套餐售价补差，降级差价不退。返回项已按容量升序，"
       "并剔除当前套餐本身。selectable=false 表示套餐容量装不下已用数据，无法下单。调用 volume_purchase_package "
       "前必须把容量、区域、应付金额原样报给用户确认。",
       false},
      {"volume_purchase_package", "网盘扩容 / 更换套餐（真实扣费）",
       "下单购买网盘套餐，真实扣费：没有付费套餐时为新购，已有套餐时为更换套餐（补差价，降级不退差价）。itemID 与 "
       "expectedPriceCent 必须取自最近一次 volume_list_packages；expectedPriceCent 为所选套餐的 payPriceCent，必须大于 "
       "0，价格变化会被服务端拒绝，需重新读取列表。modify 省略时按区域是否已有套餐判断；显式传 modify=false 且 itemID "
       "是当前套餐时按续费处理，到期时间超过 6 "
       "个月会被拒绝。返回「余额不足，请充值后再尝试」时请提示用户充值，不要重试。"
       "调用前必须向用户确认区域、容量与金额。",
       true},
      {"volume_renew_package", "网盘续费（真实扣费）",
       "为区域当前套餐续费一个周期（30 天），真实扣费。itemID 省略时使用当前套餐；expectedPriceCent 取自 "
       "volume_get_capacity 的 "
       "currentPackage.renewPriceCent。套餐已下架时返回「该套餐已下架，请通过更换套餐购买新的套餐」，"
       "请改用 volume_purchase_package。到期时间超过 6 个月时客户端会拒绝续费。调用前必须向用户确认区域、容量与金额。",
       true},
      {"volume_set_auto_renewal", "开启或关闭网盘自动续费",
       "开启或关闭区域网盘的自动续费：开启后到期时按当前价格扣费，余额不足时服务端会取消续费；关闭后不会扣费，"
       "超出免费额度的空间可能被回收。调用前需向用户确认。",
       true},
      {"volume_quote_money_bonus", "网盘套餐Pellix报价",
       "只读报价：本次订单会抵扣多少Pellix（面值 1 Pellix 抵 1 元）以及可抵扣额度是否足够。订单金额单位是分，"
       "抵扣金额单位是毫分（1 元 = 100000 毫分），shortfallCent 是还差多少分。hourlyNodeRiskRequired=true "
       "表示有运行中的按时计费实例，扣减后可能欠费释放，必须先向用户说明风险。自动续费、降级或无需付款时不提供Pellix支"
       "付。",
       false},
      {"volume_purchase_with_bonus", "用Pellix支付网盘套餐（真实扣减）",
       "用Pellix按面值支付网盘扩容、更换套餐或续费，真实且不可撤销。必须先调用 volume_quote_money_bonus，并把报价的 "
       "orderAmountCent 原样填入 expectedPriceCent（必须大于 0，check_price "
       "由客户端带上，金额变化会被拒绝）。续费（当前套餐且 "
       "modify=false）到期时间超过 6 个月会被拒绝。riskPromptShown 表示已向用户展示风险提示，riskConfirmed "
       "表示用户明确同意；riskConfirmed 只有在用户同意后才能传 true，riskPromptShown 省略时回退为 riskConfirmed 的值。"
       "Pellix不足时请改用 volume_purchase_package。调用前必须向用户确认区域、容量、支付方式与金额。",
       true},
  };
  // Handing out a reference avoids copying the rows and gives every caller the same objects. The
  // descriptions also name other tools, reply members and limits, such as dataBase64, payPriceCent
  // or the 120x32 terminal size. Nothing checks those words against the code, so a rename or a
  // changed limit has to be carried into the texts by hand.
  return table;
}

// Matches the whole name, case included, so "setting_set_theme" finds its row while
// "Setting_set_theme" or "set_theme" gives null. The pointer refers to the table's own element and
// must not be deleted; it stays valid because the table is const and never grows or moves its
// rows. Callers have to test for null before use, as Declare does. Were two rows to share a name,
// the earlier one would win and the later one could not be reached through this function.
const ToolText* FindToolText(std::string_view name) {
  // This must stay a reference. Plain auto would copy the vector into a local, and the pointer
  // returned below would then refer to a row destroyed when the function ends.
  const auto& table = ToolTable();
  // A linear scan is enough for a table this small that Declare consults once per tool. The
  // comparison is between two string views, by length and content, so the name passed in needs no
  // terminating zero and no string is allocated.
  auto it = std::find_if(table.begin(), table.end(), [&](const ToolText& t) { return t.name == name; });
  // The end iterator refers to no row and may not be dereferenced, so it is tested first.
  // Otherwise &*it turns the iterator into a plain pointer to the row, which spares callers from
  // knowing the container.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace zentora::mcp
