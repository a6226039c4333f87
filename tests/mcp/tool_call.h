// Calls one registered tool by name through the call wrapper, as the
// endpoint does, and the journal helpers the per-area suites share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/mcp/tools.h"

namespace zentora::mcp {

inline ToolResult CallTool(const Registry& registry, std::string_view name, std::string_view args,
                           const Context& ctx = Context::Background()) {
  for (const auto& t : registry.tools()) {
    if (t.name != name) continue;
    auto parsed = json::Parse(args);
    EXPECT_TRUE(parsed) << "arguments of " << name << ": " << args;
    if (!parsed) return {true, "<bad arguments>"};
    auto r = registry.Call(t, ctx, &*parsed);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    return r ? *r : ToolResult{true, "<protocol error>"};
  }
  ADD_FAILURE() << "no tool " << name;
  return {true, "<no tool>"};
}

// The text a test compares: the error's text, or the result's JSON.
inline std::string Shown(const ToolResult& r) { return (r.isError ? "error: " : "") + r.text; }

}  // namespace zentora::mcp
