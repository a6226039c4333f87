// The tool server's switches, the endpoint file and the endpoint's access
// token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/secret/secret.h"

namespace zentora::appconfig {
class Store;
}

namespace zentora::mcp {

inline constexpr uint16_t kDefaultPort = 9033;
inline constexpr std::string_view kTransport = "streamable-http";
inline constexpr std::string_view kEnabledKey = "mcp.enabled";
inline constexpr std::string_view kAllowWriteKey = "mcp.allow_write";
// The endpoint's access token, encrypted by the secret manager.
inline constexpr std::string_view kAccessTokenKey = "mcp.access_token";

// The stored value read strictly ("1", "t", "T", "TRUE", "true", "True" and
// their false forms); the default for a missing store, key or other value.
bool ReadBool(const appconfig::Store* store, std::string_view key, bool fallback);
// mcp.allow_write, default false; read live.
bool AllowWrite(const appconfig::Store* store);
// Whether the endpoint starts on its own: a store is given,
// ZENTORA_MCP_DISABLED (trimmed) is empty, "0" or "false" in any case, and
// mcp.enabled (default true) says so.
bool Enabled(const appconfig::Store* store);
// ZENTORA_MCP_PORT as a trimmed decimal 0..65535, else 9033.
uint16_t ConfiguredPort();

// The content of the endpoint file.
struct EndpointInfo {
  std::string url;
  int64_t port = 0;
  int64_t pid = 0;
  std::string transport;
  std::string token;  // the access token the bridge sends as a Bearer header
  ZJSON_FIELDS(EndpointInfo, url, port, pid, transport, token)
};

// "mcp.json" in the application's configuration folder (created 0700).
Result<std::filesystem::path> StateFilePath();
// The file's exact text: one member per line, two-blank indent, a final
// line feed.
std::string EndpointFileText(const EndpointInfo& info);
// Written through a 0600 temporary file renamed into place.
Result<void> WriteStateFile(const EndpointInfo& info);
// The file decoded; an empty url fails with "MCP 端口描述文件缺少 url 字段".
Result<EndpointInfo> ReadStateFile();
// Removes the file only when it names process `pid`; anything else stays.
void RemoveStateFileIfOwned(int64_t pid);

// The command an agent runs to start the stdio bridge: the executable's
// resolved path quoted as a shell word, then " --mcp-stdio";
// "zentora --mcp-stdio" when the path is unknown or its base name is "main".
std::string StdioCommand();
// `path` as one POSIX shell word: unchanged when it holds only safe
// characters, else in single quotes with each quote written '\''.
std::string ShellQuote(std::string_view path);

// The install's access token (64 lower-case hex digits of 32 random
// bytes): read from the settings store, or created once and stored there,
// sealed by `secrets`. A stored value that no longer decrypts is replaced.
Result<std::string> LoadOrCreateAccessToken(const Context& ctx, appconfig::Store& store, secret::Manager& secrets);
// A new access token in place of the stored one, stored sealed first.
Result<std::string> RenewAccessToken(const Context& ctx, appconfig::Store& store, secret::Manager& secrets);

}  // namespace zentora::mcp
