/*
 * Turns numeric codes from the remote service into coded errors with a user-facing text and, in
 * RemoteFailure, an error kind. The two parallel arrays are joined into one lookup map during
 * static initialisation, and RemoteError consults that map before the text the server sent.
 * RemoteFailure builds on RemoteError, so its classification sees the text already chosen.
 */
#include "internal/apperr/apperr.h"

#include <array>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"

namespace zentora::apperr {
namespace {

// The service's own texts for 64 server codes, in two parallel arrays.
constexpr std::array<int, 64> kServerCodes = {
    2,   3,   4,   5,   6,   7,   8,   17,  20,  23,  24,  28,  39,  40,  41,  46,  47,  49,  51,  54,  55,  59,
    78,  82,  83,  88,  90,  94,  107, 114, 122, 148, 149, 155, 156, 157, 158, 159, 160, 161, 164, 166, 167, 170,
    171, 174, 175, 176, 177, 181, 188, 189, 190, 191, 203, 204, 205, 206, 207, 208, 212, 213, 214, 215,
};

// Entry i belongs to entry i of kServerCodes: index 19 pairs code 54 with "文件已存在". Insert or
// remove in both arrays at the same position, or every later code gets its neighbour's text.
constexpr std::array<std::string_view, 64> kServerMessages = {
    "用户名或密码错误,请重试",
    "用户名或密码错误,请重试",
    "该账户名已注册",
    "验证码错误，请重试",
    "服务异常，请重试或联系客服解决",
    "无操作权限，请联系客服",
    "密码不符合规则：要求8~20位，不包含中文",
    "上传失败，当前网盘容量已满，请进行扩容或减少网盘占用量",
    "该机器状态异常，请刷新页面重试。",
    "验证码发送过于频繁，请稍后再试",
    "该手机号被运营商拦截，请联系客服处理",
    "账号异常，请联系客服处理",
    "该活动已过期",
    "已参加过该活动，请到【福利中心】中查看",
    "该兑换码已经被兑换",
    "余额不足，请充值后再尝试",
    "您已提交过学生认证, 请勿重复提交",
    "该学生的申请已经审核通过",
    "您的权限受限，无法访问该页面",
    "文件已存在",
    "您无操作权限",
    "新旧密码不能相同，请修改后重试",
    "环境保存操作已经完成，无法进行修改或取消",
    "每个月只能享受一次学生套餐福利，欢迎下个月继续采购",
    "库存不足，如有需要请联系客服",
    "当前集群的机器数量已达最大限制数量",
    "机器状态不正常，请刷新后重试",
    "机器启动时使用的环境已被删除，无法继续保存",
    "您填写的邮箱已被其他账号占用，如需帮助，请联系客服",
    "当前系统不支持将未公开的镜像保存为团队环境，同时也不支持将团队环境保存为个人环境或其它团队的环境",
    "您填写的信息可能包含不恰当信息，请修改后重试，如有疑问，请联系客服",
    "保存环境失败：该环境依赖的基础镜像属于课程或分组，非成员不可使用",
    "所依赖的课程或分组镜像已不存在，无法保存环境",
    "操作失败，该分组不存在",
    "操作失败，请在删除分组前移除所有机器",
    "集群创建失败，请联系客服检查详细原因",
    "集群升级失败，请联系客服检查详细原因",
    "操作失败，请勿在短时间内重复操作",
    "操作失败，请勿在短时间内重复操作",
    "操作失败，节点状态异常，请稍后重试。",
    "实例配额不足，如需更多请联系客服",
    "环境不可恢复",
    "暂不支持将虚拟机节点加入到深度学习集群",
    "添加失败，所选实例中存在不支持分布式集群的类型（如支持docker的实例）",
    "当前节点为包时实例，您无法手动释放。",
    "该镜像已存在，请勿重复添加",
    "超过可创建的镜像数量限制",
    "登录已过期，请重新登录",
    "环境恢复次数不足",
    "当前租用的主机类型库存不足，请稍后再试。",
    "当前账号已实名认证，请勿重复认证",
    "实名认证超额，请联系客服处理",
    "实名认证超额，请联系客服处理",
    "暂不支持邮箱账号的实名认证，请联系客服进行人工审核",
    "已存在同步中的任务",
    "该环境正在同步中，请稍后再试",
    "目标区域网盘未开通",
    "同步失败，请联系客服[code:206]",
    "环境文件不存在",
    "当前状态无法执行该操作",
    "实例快照不存在，无法恢复",
    "实例快照正在保存中，请勿重复操作",
    "保存类型错误，无法保存",
    "当前状态不允许保存快照",
};

// Built before main runs (static initialisation) and only read afterwards.
const std::unordered_map<int64_t, std::string_view>& ServerMessages() {
  static const auto* table = [] {
    // Never deleted, so the map stays usable for errors raised while other static objects are
    // being destroyed.
    auto* m = new std::unordered_map<int64_t, std::string_view>();
    // emplace keeps the first entry for a key, so a code listed twice would keep its earlier text.
    for (size_t i = 0; i < kServerCodes.size(); ++i) m->emplace(kServerCodes[i], kServerMessages[i]);
    return m;
  }();
  return *table;
}
[[maybe_unused]] const auto& kTableBuiltEarly = ServerMessages();

}  // namespace

Error New(Code code, std::string message) { return Error{code, std::move(message)}; }

Code RemoteCode(int64_t server_code) { return kRemoteBase + server_code; }

Error RemoteError(int64_t server_code, std::string_view server_message) {
  const auto& table = ServerMessages();
  if (auto it = table.find(server_code); it != table.end()) {
    // A blank table text falls through to the server's message instead of being shown.
    auto text = strings::TrimSpace(it->second);
    if (!text.empty()) return Error{RemoteCode(server_code), std::string(text)};
  }
  auto text = strings::TrimSpace(server_message);
  if (!text.empty()) return Error{RemoteCode(server_code), std::string(text)};
  return Error{RemoteCode(server_code), "操作失败"};
}

::zentora::Error RemoteFailure(int64_t server_code, std::string_view server_message) {
  auto coded = RemoteError(server_code, server_message);
  ErrorKind kind = ErrorKind::kText;
  // The search runs on the chosen text, not the raw server message: code 174 has the table text
  // "该镜像已存在，请勿重复添加" and so becomes kAlreadyExists whatever the server wrote.
  if (server_code == 54 || coded.message.find("已存在") != std::string::npos) kind = ErrorKind::kAlreadyExists;
  // Later checks overwrite earlier ones, so these codes stay permission failures even if their
  // text contains "已存在".
  if (server_code == 7 || server_code == 51 || server_code == 55) kind = ErrorKind::kPermissionDenied;
  if (server_code == 15) kind = ErrorKind::kNotFound;
  // The kind must be settled before this move, since the check above reads coded.message.
  return ::zentora::Error::Coded(std::move(coded)).WithKind(kind);
}

bool IsRemoteAuthTokenExpired(int64_t server_code) { return server_code == 176; }

}  // namespace zentora::apperr
