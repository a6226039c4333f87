// The static tool table: name, title, description and write mark of every
// tool, by area in alphabetical order of the area.
#include <algorithm>

#include "internal/mcp/tools.h"

namespace zentora::mcp {

const std::vector<ToolText>& ToolTable() {
  // Built on the first call, with initialization that the language makes thread-safe, and constant
  // from then on. References to it and pointers to its entries therefore stay valid for as long as
  // the static lives.
  static const std::vector<ToolText> table = {
      {"domain_list", "列出可用区域",
       "列出当前账号可用的区域(domain)及其显示名称，用于选择实例、网盘和环境所在的区域。", false},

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
      {"setting_set_auto_resume", "设置传输断点自动恢复", "开启或关闭「应用重启后自动恢复未完成的传输任务」。", true},
      {"setting_list_import_profiles", "列出导入源配置",
       "列出已保存的导入源配置（S3 或 SSH），包括 ID、名称、地址、Bucket "
       "等。密钥字段已被移除，导入时请让用户重新提供。",
       false},
      {"setting_save_import_profile", "保存导入源配置",
       "保存一个 S3 或 SSH 导入源配置，供之后导入时复用。profile 中的 id 省略时新建，填写已有 id 时更新。", true},
  };
  return table;
}

const ToolText* FindToolText(std::string_view name) {
  const auto& table = ToolTable();
  // Compares the full name, case included, from the top down. If two entries shared a name, the
  // earlier one would be found and the later one never reached.
  auto it = std::find_if(table.begin(), table.end(), [&](const ToolText& t) { return t.name == name; });
  // The result points into the static table and is not owned by the caller; an unknown name gives
  // null, which has to be checked before use.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace zentora::mcp
