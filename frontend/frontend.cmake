# The web front end: `frontend_dist` runs the Vite build into frontend/dist
# (type check first, then the bundle, whose sizes it prints), and
# `frontend_vitest` runs the front end's unit tests. scripts/setup installs
# the npm packages from the lockfile beforehand.
#
# Settings of the build that end up inside the bundle:
set(QUORREL_ANALYTICS_HOST "" CACHE STRING
  "Origin of the web-analytics service (https); empty loads no analytics script and sends no usage events")
set(QUORREL_ANALYTICS_SITE_ID "" CACHE STRING "Site ID of the web-analytics service")
set(QUORREL_ANALYTICS_SCRIPT_ID "quorrel-analytics" CACHE STRING "Element ID of the analytics script")
set(QUORREL_CONSOLE_URL "https://console.quorrel.com" CACHE STRING "Base URL of the service's web console")
set(QUORREL_CONSOLE_FROM "desktop" CACHE STRING "Source tag sent to the web console")
set(QUORREL_CONSOLE_TEAM_SALT "quorrel-console-team-hashids-v01" CACHE STRING
  "Hashids salt (32 characters) of team numbers in web console links")

set(ZENTORA_FRONTEND_DIR "${CMAKE_CURRENT_LIST_DIR}")

find_program(ZENTORA_NPM npm REQUIRED)
if(NOT EXISTS "${ZENTORA_FRONTEND_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "front-end packages missing: run scripts/setup first")
endif()

file(GLOB_RECURSE ZENTORA_FRONTEND_SOURCES CONFIGURE_DEPENDS
  "${ZENTORA_FRONTEND_DIR}/src/*"
  "${ZENTORA_FRONTEND_DIR}/public/*"
  "${ZENTORA_FRONTEND_DIR}/build/*.ts"
  "${ZENTORA_FRONTEND_DIR}/build/*.js")
list(FILTER ZENTORA_FRONTEND_SOURCES EXCLUDE REGEX "\\.(test|bench)\\.tsx?$|/src/testing/")
list(APPEND ZENTORA_FRONTEND_SOURCES
  "${ZENTORA_FRONTEND_DIR}/index.html"
  "${ZENTORA_FRONTEND_DIR}/package.json"
  "${ZENTORA_FRONTEND_DIR}/package-lock.json"
  "${ZENTORA_FRONTEND_DIR}/vite.config.ts"
  "${ZENTORA_FRONTEND_DIR}/tsconfig.json"
  "${ZENTORA_FRONTEND_DIR}/tsconfig.app.json"
  "${ZENTORA_FRONTEND_DIR}/tsconfig.node.json")

set(ZENTORA_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend/dist.stamp")
add_custom_command(
  OUTPUT "${ZENTORA_FRONTEND_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env
    "QUORREL_ANALYTICS_HOST=${QUORREL_ANALYTICS_HOST}"
    "QUORREL_ANALYTICS_SITE_ID=${QUORREL_ANALYTICS_SITE_ID}"
    "QUORREL_ANALYTICS_SCRIPT_ID=${QUORREL_ANALYTICS_SCRIPT_ID}"
    "QUORREL_CONSOLE_URL=${QUORREL_CONSOLE_URL}"
    "QUORREL_CONSOLE_FROM=${QUORREL_CONSOLE_FROM}"
    "QUORREL_CONSOLE_TEAM_SALT=${QUORREL_CONSOLE_TEAM_SALT}"
    "VITE_CONFIG_NATIVE_IGNORE_WARNING=true"
    "${ZENTORA_NPM}" run --silent build
  COMMAND "${CMAKE_COMMAND}" -E touch "${ZENTORA_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${ZENTORA_FRONTEND_DIR}"
  DEPENDS ${ZENTORA_FRONTEND_SOURCES}
  COMMENT "Building the web front end into frontend/dist"
  USES_TERMINAL
  VERBATIM)
add_custom_target(frontend_dist ALL DEPENDS "${ZENTORA_FRONTEND_STAMP}")

add_test(NAME frontend_vitest
  COMMAND "${ZENTORA_FRONTEND_DIR}/node_modules/.bin/vitest" run --reporter=dot
  WORKING_DIRECTORY "${ZENTORA_FRONTEND_DIR}")
set_tests_properties(frontend_vitest PROPERTIES LABELS unit TIMEOUT 300)
# With the window shell built, the bindings are checked against its registry
# and the replies' decoders against what the client passes on from the
# stand-in service.
if(EXISTS "${CMAKE_SOURCE_DIR}/src/shell/registry.h")
  if(EXISTS "${CMAKE_SOURCE_DIR}/tests/e2e/standin_main.cpp")
    set_property(TEST frontend_vitest PROPERTY ENVIRONMENT
      "QUORREL_BIN=$<TARGET_FILE:quorrel>" "QUORREL_STANDIN=$<TARGET_FILE:e2e_standin>")
  else()
    set_property(TEST frontend_vitest PROPERTY ENVIRONMENT "QUORREL_BIN=$<TARGET_FILE:quorrel>")
  endif()
endif()

# The build must fail when the initial bundle passes its budget: build once
# more with a budget of 100 KiB into a scratch folder and expect the refusal.
add_test(NAME frontend_bundle_budget
  COMMAND "${CMAKE_COMMAND}" -E env
    "QUORREL_INITIAL_BUDGET_BYTES=102400"
    "VITE_CONFIG_NATIVE_IGNORE_WARNING=true"
    "${ZENTORA_FRONTEND_DIR}/node_modules/.bin/vite" build
      --outDir "${CMAKE_BINARY_DIR}/frontend/budget-check" --emptyOutDir
  WORKING_DIRECTORY "${ZENTORA_FRONTEND_DIR}")
set_tests_properties(frontend_bundle_budget PROPERTIES
  LABELS unit TIMEOUT 300
  PASS_REGULAR_EXPRESSION "over its budget of 100\\.0 KiB")

# Lint: typescript-eslint, React hooks, accessibility and the import
# boundaries between features.
add_test(NAME frontend_lint
  COMMAND "${ZENTORA_FRONTEND_DIR}/node_modules/.bin/eslint" --max-warnings 0 .
  WORKING_DIRECTORY "${ZENTORA_FRONTEND_DIR}")
set_tests_properties(frontend_lint PROPERTIES LABELS unit TIMEOUT 300)
