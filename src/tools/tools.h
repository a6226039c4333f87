// The agent tools over the services. Each area's register function declares
// its tools in a registry of the tool server; `main` wires them into the
// engine (NewEngine). A tool is declared as data:
//
//   Declare(registry, "setting_set_theme",
//           ObjectSchema({{"theme", PropEnum("主题", {"system", "light", "dark"})}}, {"theme"}),
//           [deps](const Context&, const Args& args) -> Result<Reply> {
//             auto theme = TRY(RequiredString(args, "theme"));
//             auto* s = TRY(Need(deps->Setting, kNoSetting));
//             TRY(s->SetTheme(theme));
//             return Reply();
//           });
//
// Its title, description and write mark come from the static tool table
// (table.cpp) under the same name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcp/engine.h"
#include "internal/mcp/tools.h"
#include "tools/deps.h"

namespace zentora::mcp {

// One row of the static tool table.
struct ToolText {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  bool write = false;
};

// The static table: every tool's name, title, description and write mark.
const std::vector<ToolText>& ToolTable();
// The row of that name, or null.
const ToolText* FindToolText(std::string_view name);

// Completes the static table's row of that name with a schema and a
// handler, and adds it to the registry. A name without a row is a defect of
// the build and ends the process.
void Declare(Registry& registry, std::string_view name, json::OrderedValue schema, Handler handler);

// The service handles every handler of a registry shares.
using Handles = std::shared_ptr<const Deps>;

// The areas, in their fixed order (RegisterAll calls them in this order).
void RegisterAuthTools(Registry& registry, const Handles& deps);
void RegisterDomainTools(Registry& registry, const Handles& deps);
void RegisterInstanceTools(Registry& registry, const Handles& deps);
void RegisterRentalTools(Registry& registry, const Handles& deps);
void RegisterTerminalTools(Registry& registry, const Handles& deps);
void RegisterFsTools(Registry& registry, const Handles& deps);
void RegisterVolumeTools(Registry& registry, const Handles& deps);
void RegisterEnvironmentTools(Registry& registry, const Handles& deps);
void RegisterTransferTools(Registry& registry, const Handles& deps);
void RegisterSettingTools(Registry& registry, const Handles& deps);
void RegisterUpdateTools(Registry& registry, const Handles& deps);
void RegisterLogTools(Registry& registry, const Handles& deps);

// Every area's tools over these handles (each may be absent: its tools then
// fail with the area's absence text).
void RegisterAll(Registry& registry, Handles deps);

// The engine of the tool server offering every tool over these handles.
std::shared_ptr<Engine> NewEngine(Deps deps, std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store,
                                  EngineOptions options = {});

// The storage scope of a call: the arguments over the current selection.
struct Scope {
  int64_t domain = 0;
  std::string line;
  std::string scopeType;
  int64_t teamId = 0;
  friend bool operator==(const Scope&, const Scope&) = default;
};
Scope ResolveScope(const Args& args, const setting::SettingService* setting);

// An instance's entry command: trimmed and starting with the line
// "#!/bin/bash" (an empty command is that line alone).
std::string EnsureEntryCommand(std::string_view command);

// The texts a service handle's absence gives.
inline constexpr std::string_view kNoAuth = "鉴权服务不可用";
inline constexpr std::string_view kNoDomain = "区域服务不可用";
inline constexpr std::string_view kNoFs = "文件服务不可用";
inline constexpr std::string_view kNoInstance = "实例服务不可用";
inline constexpr std::string_view kNoTransfer = "传输服务不可用";
inline constexpr std::string_view kNoSetting = "设置服务不可用";
inline constexpr std::string_view kNoUpdate = "更新服务不可用";
inline constexpr std::string_view kNoLogging = "日志服务不可用";
inline constexpr std::string_view kNoVolume = "网盘套餐服务不可用";

template <typename S>
Result<S*> Need(const std::shared_ptr<S>& handle, std::string_view absent_text) {
  if (!handle) return Fail(Error::Text(std::string(absent_text)));
  return handle.get();
}

}  // namespace zentora::mcp
