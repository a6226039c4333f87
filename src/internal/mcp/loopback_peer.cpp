/*
 * Reduces a loopback URL to a host and port and checks, through Linux's /proc, which user and
 * process stand behind them. ForEachSocket turns the kernel's TCP tables into rows.
 * ConnectionOwner searches those rows for one connection's server side, while CheckListener
 * collects the inodes of listening sockets and looks for one among the process's descriptors.
 * Addresses are compared as text, so ParseLoopbackURL and ParseAddress must yield the same
 * spelling.
 */
#include "internal/mcp/loopback_peer.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace zentora::mcp {
namespace {

// Far above any real table or descriptor list; a bound, not a limit met.
constexpr int kMaxTableLines = 1 << 20;
constexpr int kMaxDescriptors = 1 << 20;
// The state column is hexadecimal; 0A is TCP's LISTEN.
constexpr char kListenState[] = "0A";

Error NotLoopback() { return Error::Text("拒绝连接 MCP 端点：只接受 http://127.0.0.1 或 http://[::1] 上带端口的地址"); }

// Five digits at most keep the sum far from overflow; the range check then refuses the rest.
// "65536" passes the length test and fails the range, "00080" gives 80.
std::optional<uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// One socket of /proc/net/tcp{,6}.
struct SocketRow {
  std::string local_ip;
  uint16_t local_port = 0;
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::string state;
  uid_t uid = 0;
  // CheckListener passes over rows with inode 0, as no descriptor link could be matched to them.
  uint64_t inode = 0;
};

// "0100007F:2349" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit
// word printed in the kernel's byte order, which is this machine's.
bool ParseAddress(std::string_view text, bool v6, std::string& ip, uint16_t& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  // The exact length keeps the substr calls and the index into words in range: 8 digits fill one
  // word, 32 fill four.
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  uint32_t words[4] = {};
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    // std::stoul throws when no hex digit leads the text; ForEachSocket catches that and skips the
    // row.
    words[i] = static_cast<uint32_t>(std::stoul(std::string(hex.substr(i * 8, 8)), nullptr, 16));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  // On a little-endian machine 0100007F lies in memory as 7F 00 00 01, which prints as 127.0.0.1.
  // The port needs no such care: 2349 is simply 0x2349, or 9033.
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, words, buf, sizeof buf)) return false;
  ip = buf;
  if (ip.starts_with("::ffff:")) ip.erase(0, 7);  // an IPv4 peer of a dual-stack socket
  port = static_cast<uint16_t>(std::stoul(std::string(text.substr(colon + 1)), nullptr, 16));
  return true;
}

// Every TCP socket the kernel lists, IPv4 and IPv6; stops when `visit` says so.
void ForEachSocket(const std::function<bool(const SocketRow&)>& visit) {
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    for (int n = 0; n < kMaxTableLines && std::getline(in, line); ++n) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Split at blanks, the paired queue and timer columns count as one field each, which makes
      // uid the eighth and inode the tenth.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      SocketRow row;
      try {
        if (!ParseAddress(local, v6, row.local_ip, row.local_port) ||
            !ParseAddress(remote, v6, row.remote_ip, row.remote_port)) {
          continue;
        }
        row.uid = static_cast<uid_t>(std::stoul(uid));
        row.inode = std::stoull(inode);
      } catch (const std::exception&) {
        continue;
      }
      row.state = state;
      // Leaves both tables, not just the current one.
      if (!visit(row)) return;
    }
  }
}

}  // namespace

bool IsVisibleASCII(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

Result<LoopbackEndpoint> ParseLoopbackURL(std::string_view url) {
  if (!IsVisibleASCII(url)) return Fail(Error::Text("拒绝连接 MCP 端点：地址含有空白或控制字符"));
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !strings::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return Fail(NotLoopback());
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  LoopbackEndpoint out;
  std::string_view port;
  if (authority.starts_with("[::1]:")) {
    // Stored without brackets, as inet_ntop writes it, so it compares equal to the table's
    // addresses.
    out.host = "::1";
    port = authority.substr(6);
  } else if (authority.starts_with("127.0.0.1:")) {
    out.host = "127.0.0.1";
    port = authority.substr(10);
  } else {
    return Fail(NotLoopback());
  }
  auto number = ParsePort(port);
  if (!number) return Fail(NotLoopback());
  out.port = *number;
  return out;
}

std::optional<uid_t> ConnectionOwner(const LoopbackEndpoint& server, const std::string& client_ip,
                                     uint16_t client_port) {
  std::optional<uid_t> owner;
  ForEachSocket([&](const SocketRow& row) {
    // A loopback connection is listed once for each end. Only the server's row has the server as
    // local address; the client's own row has the two swapped.
    if (row.local_ip == server.host && row.local_port == server.port && row.remote_ip == client_ip &&
        row.remote_port == client_port) {
      owner = row.uid;
      return false;
    }
    return true;
  });
  return owner;
}

// Goes from the cheap checks to the costly one: a valid pid, a live process, its owner, this
// user's listeners on the address, and last the process's descriptors.
Result<void> CheckListener(int64_t pid, const LoopbackEndpoint& endpoint) {
  const std::string where = endpoint.host + " 端口 " + std::to_string(endpoint.port);
  if (pid <= 0) return Fail(Error::Text("MCP 端口描述文件没有记录客户端进程"));
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0) {
    return Fail(Error::Text("MCP 端口描述文件记录的客户端进程 " + std::to_string(pid) + " 已不在运行"));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::Text("MCP 端口描述文件记录的进程 " + std::to_string(pid) + " 不属于当前用户"));
  }

  std::vector<uint64_t> listeners;
  ForEachSocket([&](const SocketRow& row) {
    if (row.state == kListenState && row.local_ip == endpoint.host && row.local_port == endpoint.port &&
        row.uid == ::geteuid() && row.inode != 0) {
      listeners.push_back(row.inode);
    }
    // Keeps scanning, since several sockets can listen on one address and port; any of them may be
    // the process's.
    return true;
  });
  if (listeners.empty()) return Fail(Error::Text("当前用户没有进程在 " + where + " 上监听"));

  std::error_code ec;
  std::filesystem::directory_iterator fds(proc + "/fd", ec);
  if (ec) return Fail(Error::Text("无法读取进程 " + std::to_string(pid) + " 的套接字: " + ec.message()));
  int seen = 0;
  for (auto it = fds; it != std::filesystem::directory_iterator() && seen < kMaxDescriptors; it.increment(ec), ++seen) {
    if (ec) break;
    auto target = std::filesystem::read_symlink(it->path(), ec);
    if (ec) {
      // A descriptor may close between being listed and having its link read; the search goes on
      // with the next.
      ec.clear();
      continue;
    }
    const std::string link = target.string();
    for (uint64_t inode : listeners) {
      // Linux shows a socket descriptor as a link such as "socket:[12345]", where the number is
      // the inode in the TCP table.
      if (link == "socket:[" + std::to_string(inode) + "]") return Ok();
    }
  }
  return Fail(Error::Text(where + " 不由客户端进程 " + std::to_string(pid) + " 监听"));
}

}  // namespace zentora::mcp
