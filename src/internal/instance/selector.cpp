/*
 * Turns raw node records into SSH selectors. A record passes only with a number above 0, an SSH
 * URL and a complete credential pair; otherwise it is dropped without an error. The list builder
 * and the lookup both go through ToSelector, so they apply the same checks. Nothing is kept
 * between calls.
 */
#include "internal/instance/selector.h"

#include "base/strings.h"

namespace zentora::instance {

std::string EnsureSSHURL(std::string_view text) {
  auto trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  return "ssh://" + std::string(trimmed);
}

std::string ResolveSSHURL(const NodeRaw& node) {
  for (const auto& port : node.ports) {
    // An entry for port 22 wins over the node's own URL. One with a blank URL is passed over, so a
    // later entry for 22 can still serve.
    if (port.srcPort != 22) continue;
    auto url = strings::TrimSpace(port.url);
    if (!url.empty()) return EnsureSSHURL(url);
  }
  return EnsureSSHURL(node.url);
}

std::pair<std::string, std::string> ResolveSSHCredentials(const std::vector<NodeSSHAuthRaw>& auths) {
  for (const auto& auth : auths) {
    auto user = strings::TrimSpace(auth.BaseOn.Cred.user);
    auto password = strings::TrimSpace(auth.BaseOn.Cred.password);
    // Both halves must come from one block: a user from one is never paired with a password from
    // another.
    if (!user.empty() && !password.empty()) return {std::string(user), std::string(password)};
  }
  return {};
}

bool ToSelector(const UserNodeRaw& entry, Selector& out) {
  const auto& node = entry.node;
  if (node.id <= 0) return false;
  auto url = ResolveSSHURL(node);
  if (url.empty()) return false;
  auto [user, password] = ResolveSSHCredentials(entry.sshAuths);
  if (user.empty() || password.empty()) return false;
  auto display = strings::TrimSpace(entry.displayID);
  // Written only after every check, so a false return leaves `out` as it was. Node 7 with a blank
  // display text becomes "实例-7".
  out = Selector{
      .NodeID = node.id,
      .DisplayID = display.empty() ? "实例-" + std::to_string(node.id) : std::string(display),
      .Domain = node.domain < 0 ? 0 : node.domain,
      .SSHURL = std::move(url),
      .Username = std::move(user),
      .Password = std::move(password),
  };
  return true;
}

std::vector<Selector> BuildSelectors(const std::vector<UserNodeRaw>& nodes) {
  std::vector<Selector> out;
  for (const auto& node : nodes) {
    Selector s;
    if (ToSelector(node, s)) out.push_back(std::move(s));
  }
  return out;
}

bool FindSelectorByNodeID(const std::vector<UserNodeRaw>& nodes, int64_t node_id, Selector& out) {
  if (node_id <= 0) return false;
  for (const auto& node : nodes) {
    if (node.node.id == node_id) return ToSelector(node, out);
  }
  return false;
}

}  // namespace zentora::instance
