// SSH endpoints of running instances, built from the service's node list.
//
// A Selector carries the instance's SSH password: it stays in the back end,
// has no JSON form and is never handed to the front end or a tool. Every
// function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zentora::instance {

// The node records as the service sends them; other members are ignored.
struct NodePortRaw {
  int64_t srcPort = 0;
  std::string url;
  ZJSON_FIELDS(NodePortRaw, srcPort, url)
};

struct NodeRaw {
  int64_t id = 0;
  int64_t domain = 0;
  std::string url;
  std::vector<NodePortRaw> ports;
  ZJSON_FIELDS(NodeRaw, id, domain, url, ports)
};

struct NodeCredRaw {
  std::string user;
  std::string password;
  ZJSON_FIELDS(NodeCredRaw, user, password)
};

struct NodeSSHAuthBaseRaw {
  NodeCredRaw Cred;
  ZJSON_FIELDS(NodeSSHAuthBaseRaw, Cred)
};

struct NodeSSHAuthRaw {
  NodeSSHAuthBaseRaw BaseOn;
  ZJSON_FIELDS(NodeSSHAuthRaw, BaseOn)
};

struct UserNodeRaw {
  NodeRaw node;
  std::vector<NodeSSHAuthRaw> sshAuths;
  std::string displayID;
  ZJSON_FIELDS(UserNodeRaw, node, sshAuths, displayID)
};

struct NodesListResponse {
  std::vector<UserNodeRaw> userNodes;
  ZJSON_FIELDS(NodesListResponse, userNodes)
};

// Where and as whom to reach one running instance over SSH.
struct Selector {
  int64_t NodeID = 0;     // above 0
  std::string DisplayID;  // never blank
  int64_t Domain = 0;     // 0 or more
  std::string SSHURL;     // never blank
  std::string Username;   // never blank
  std::string Password;   // never blank

  friend bool operator==(const Selector&, const Selector&) = default;
};

// One selector per entry that yields one, in input order.
std::vector<Selector> BuildSelectors(const std::vector<UserNodeRaw>& nodes);

// The selector of the first entry whose node number is `node_id`; false when
// there is none, when that entry yields none, or when `node_id` is not above 0.
bool FindSelectorByNodeID(const std::vector<UserNodeRaw>& nodes, int64_t node_id, Selector& out);

// The building blocks, exposed for tests.
bool ToSelector(const UserNodeRaw& node, Selector& out);
std::string ResolveSSHURL(const NodeRaw& node);
// The user name and password of the first complete credential block, trimmed;
// two empty texts when none is complete.
std::pair<std::string, std::string> ResolveSSHCredentials(const std::vector<NodeSSHAuthRaw>& auths);
// The text trimmed, with "ssh://" in front when it names no scheme.
std::string EnsureSSHURL(std::string_view text);

}  // namespace zentora::instance
