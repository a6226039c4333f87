/*
 * Joins the tool table, the areas' register functions and the engine, and works out which storage
 * scope a call means. NewEngine stores a callback that runs RegisterAll, each area then calls
 * Declare for its tools, and Declare merges the table's texts with the schema and handler it is
 * given.
 */
#include "tools/tools.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "services/setting/setting_service.h"

namespace zentora::mcp {

void Declare(Registry& registry, std::string_view name, json::OrderedValue schema, Handler handler) {
  const ToolText* text = FindToolText(name);
  if (!text) {
    // A string view need not end in a zero, so its length is passed along for %.*s.
    std::fprintf(stderr, "mcp: tool %.*s has no row in the tool table\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  registry.Add(Tool{std::string(text->name), std::string(text->title), std::string(text->description), text->write,
                    std::move(schema), std::move(handler)});
}

void RegisterAll(Registry& registry, Handles handles) {
  RegisterAuthTools(registry, handles);
  RegisterDomainTools(registry, handles);
  RegisterInstanceTools(registry, handles);
  RegisterRentalTools(registry, handles);
  RegisterTerminalTools(registry, handles);
  RegisterFsTools(registry, handles);
  RegisterVolumeTools(registry, handles);
  RegisterEnvironmentTools(registry, handles);
  RegisterTransferTools(registry, handles);
  RegisterSettingTools(registry, handles);
  RegisterUpdateTools(registry, handles);
  RegisterLogTools(registry, handles);
}

std::shared_ptr<Engine> NewEngine(Deps deps, std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store,
                                  EngineOptions options) {
  // This replaces any register_tools the caller set. Holding the handles in a shared pointer keeps
  // the callback copyable and lets all handlers share one Deps.
  options.register_tools = [handles = std::make_shared<const Deps>(std::move(deps))](Registry& registry) {
    RegisterAll(registry, handles);
  };
  return Engine::New(std::move(allow_write), std::move(store), std::move(options));
}

// Arguments win over the selection, and "personal" is the last resort. With personal, domain 3
// selected, {"scopeType": " team ", "teamId": 7} gives team 7 in domain 3. A null service leaves
// only arguments and defaults.
Scope ResolveScope(const Args& args, const setting::SettingService* setting) {
  Scope scope;
  scope.scopeType = std::string(strings::TrimSpace(StringArg(args, "scopeType")));
  scope.teamId = Int64Arg(args, "teamId");
  if (setting) {
    const auto selection = setting->GetSelection();
    if (scope.scopeType.empty()) scope.scopeType = selection.scopeType;
    if (scope.teamId == 0) scope.teamId = selection.teamId;
    scope.domain = selection.domain;
    scope.line = selection.line;
  }
  // Tested by presence, so an explicit 0 replaces the selected domain, whereas a teamId of 0
  // counts as not given.
  if (HasArg(args, "domain")) scope.domain = IntArg(args, "domain");
  const std::string line = StringArg(args, "line");
  if (auto trimmed = strings::TrimSpace(line); !trimmed.empty()) scope.line = std::string(trimmed);
  if (scope.scopeType.empty()) scope.scopeType = "personal";
  return scope;
}

}  // namespace zentora::mcp
