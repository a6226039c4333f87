/*
 * Reads the tool server's switches from the environment and the settings store, and keeps the two
 * things a client needs to connect: the endpoint file and the access token. While starting, Engine
 * takes the port and token from here and then writes the file; ReadStateFile parses the same
 * members back. Stopping removes the file again, provided the pid in it is still this process's.
 */
#include "internal/mcp/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "internal/appconfig/settings.h"
#include "internal/appconfig/store.h"
#include "internal/secret/secret.h"

namespace zentora::mcp {

bool ReadBool(const appconfig::Store* store, std::string_view key, bool fallback) {
  return appconfig::Read(store, appconfig::BoolSetting{key, fallback, appconfig::BoolRule::kStrict});
}

bool AllowWrite(const appconfig::Store* store) { return ReadBool(store, kAllowWriteKey, false); }

bool Enabled(const appconfig::Store* store) {
  // ReadBool would answer a null store with the default true, so without this test a missing store
  // would count as enabled.
  if (!store) return false;
  if (const char* v = std::getenv("ZENTORA_MCP_DISABLED")) {
    auto s = strings::ToLower(strings::TrimSpace(v));
    // The variable can only switch the server off: "1" or "no" disables it, while " FALSE "
    // becomes "false" and leaves the decision to the store.
    if (!s.empty() && s != "0" && s != "false") return false;
  }
  return ReadBool(store, kEnabledKey, true);
}

uint16_t ConfiguredPort() {
  const char* v = std::getenv("ZENTORA_MCP_PORT");
  if (!v) return kDefaultPort;
  auto s = strings::TrimSpace(v);
  // Five digits at most keep the sum below 100000, so it cannot overflow; "009033" has six
  // characters and gives the default.
  if (s.empty() || s.size() > 5) return kDefaultPort;
  unsigned port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // "70000" passes the length test but falls back to 9033 here; "0" is kept and lets the system
  // pick a free port.
  return port > 65535 ? kDefaultPort : static_cast<uint16_t>(port);
}

Result<std::filesystem::path> StateFilePath() {
  auto dir = TRY(paths::AppConfigDir());
  TRY(paths::MakePrivateDirs(dir));
  return dir / "mcp.json";
}

std::string EndpointFileText(const EndpointInfo& info) {
  std::string out = "{\n";
  out += "  \"url\": " + json::QuoteString(info.url) + ",\n";
  out += "  \"port\": " + std::to_string(info.port) + ",\n";
  out += "  \"pid\": " + std::to_string(info.pid) + ",\n";
  out += "  \"transport\": " + json::QuoteString(info.transport) + ",\n";
  out += "  \"token\": " + json::QuoteString(info.token) + "\n";
  out += "}\n";
  return out;
}

Result<void> WriteStateFile(const EndpointInfo& info) {
  auto path = TRY(StateFilePath());
  return paths::WriteFileAtomic(path, EndpointFileText(info), 0600);
}

Result<EndpointInfo> ReadStateFile() {
  auto path = TRY(StateFilePath());
  auto text = TRY(paths::ReadFile(path));
  auto value = TRY(json::Parse(text));
  EndpointInfo info;
  TRY(json::FromValue(value, info));
  if (info.url.empty()) return Fail(Error::Text("MCP 端口描述文件缺少 url 字段"));
  return info;
}

void RemoveStateFileIfOwned(int64_t pid) {
  auto path = StateFilePath();
  if (!path) return;
  auto text = paths::ReadFile(*path);
  if (!text) return;
  auto value = json::Parse(*text);
  EndpointInfo info;
  if (!value || !json::FromValue(*value, info) || info.pid != pid) return;
  // The error code overload keeps a failed removal from throwing, which matters because Engine's
  // destructor gets here through Stop.
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

std::string ShellQuote(std::string_view path) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
  };
  // all_of holds for an empty range, so the first test is what turns an empty path into '' rather
  // than no word at all.
  if (!path.empty() && std::all_of(path.begin(), path.end(), safe)) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string StdioCommand() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || exe.filename() == "main") return "zentora --mcp-stdio";
  return ShellQuote(exe.string()) + " --mcp-stdio";
}

Result<std::string> LoadOrCreateAccessToken(const Context& ctx, appconfig::Store& store, secret::Manager& secrets) {
  if (auto stored = store.Get(std::string(kAccessTokenKey)); stored && !stored->empty()) {
    auto plain = secrets.DecryptString(*stored);
    // 32 random bytes give 64 hex digits; a decrypted value of another length is replaced like one
    // that fails to decrypt.
    if (plain && plain->size() == 64) return *plain;
  }
  return RenewAccessToken(ctx, store, secrets);
}

Result<std::string> RenewAccessToken(const Context& ctx, appconfig::Store& store, secret::Manager& secrets) {
  auto bytes = TRY(encoding::RandomBytes(32));
  std::string token = encoding::HexEncode(bytes);
  auto sealed = TRY_WRAP(secrets.EncryptString(token), "encrypt MCP access token");
  // The token is returned only once its sealed form is stored, so no caller uses one that a
  // restart would lose.
  TRY_WRAP(store.Set(ctx, std::string(kAccessTokenKey), sealed), "store MCP access token");
  return token;
}

}  // namespace zentora::mcp
