# The local agent tool server (its loopback endpoint stands on cpp-httplib)
# and the settings view's service of it, as a library of their own so the
# core stays free of the HTTP server.
file(GLOB_RECURSE ZENTORA_MCP_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/internal/mcp/*.cpp"
  "${CMAKE_SOURCE_DIR}/src/services/mcp/*.cpp")
list(FILTER ZENTORA_MCP_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(zentora_mcp STATIC ${ZENTORA_MCP_SOURCES})
target_compile_options(zentora_mcp PRIVATE ${ZENTORA_WARNINGS})
target_link_libraries(zentora_mcp PUBLIC zentora_core zentora_httpserver PRIVATE PkgConfig::ZENTORA_HTTPLIB)
target_link_libraries(quorrel PRIVATE zentora_mcp)
target_link_libraries(quorrel_test_hooks PRIVATE zentora_mcp)
