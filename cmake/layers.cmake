# The client's layers, one library each, from the bottom up. A layer may
# include its own headers and those of the layers below it that it links,
# nothing else:
#
#   zentora_base        src/base: context, errors, JSON, strings, paths, clock
#   zentora_core        src/internal/<package> but mcp: db, settings, HTTP
#                       client, logger, secrets, SSH, ...
#   zentora_httpserver  the loopback server of the client's own ports
#                       (src/shell/{http_message,http_server,loopback_*,worker_pool})
#   zentora_mcp         src/internal/mcp: the tool server without its tools
#   zentora_binding     src/binding: the binding and host interfaces the
#                       services are bound through (headers only)
#   zentora_services    src/services/<package>: the bound services
#   zentora_tools       src/tools: the agent tools over the services
#   zentora_shell       src/shell: the window shell (and internal/*_sdbus.cpp);
#                       it binds services through src/binding and sees none
#   quorrel             src/main.cpp wires services, tools and shell
#
# Each layer's headers are found through an include root of its own,
# build/layers/<layer>, which holds links to that layer's folders only; a
# layer's root and the roots of the layers it links are all it can see, so
# an include of a higher layer's header fails to build ("No such file or
# directory"). Third-party libraries are PRIVATE to the layer whose sources
# use them; only nlohmann-json is PUBLIC, since base/json.h includes it.
#
# Adding a file: name its .cpp in SOURCES of its layer below (paths under
# src/). A header needs no entry, unless it opens a new package folder: then
# add the folder to EXPOSES of its layer as well.

# zentora_layer(<name> [INTERFACE] SOURCES <files under src>... EXPOSES
#   <folders or files under src>... [PUBLIC <libs>...] [PRIVATE <libs>...]):
# the library zentora_<name> with build/layers/<name> as its include root.
function(zentora_layer name)
  cmake_parse_arguments(L "INTERFACE" "" "SOURCES;EXPOSES;PUBLIC;PRIVATE" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/layers/${name}")
  set(wanted "")
  foreach(path ${L_EXPOSES})
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/src/${path}")
      message(FATAL_ERROR "layer ${name}: src/${path} does not exist")
    endif()
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${path}" "${root}/${path}" SYMBOLIC)
    list(APPEND wanted "${root}/${path}")
  endforeach()
  # A folder or file dropped from the list stops being visible at once.
  file(GLOB_RECURSE present LIST_DIRECTORIES true "${root}/*")
  foreach(link ${present})
    if(IS_SYMLINK "${link}" AND NOT link IN_LIST wanted)
      file(REMOVE "${link}")
    endif()
  endforeach()

  if(L_INTERFACE)
    add_library(zentora_${name} INTERFACE)
    target_include_directories(zentora_${name} INTERFACE "${root}")
    target_link_libraries(zentora_${name} INTERFACE ${L_PUBLIC})
    return()
  endif()
  list(TRANSFORM L_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/src/")
  add_library(zentora_${name} STATIC ${L_SOURCES})
  target_include_directories(zentora_${name} PUBLIC "${root}")
  target_compile_options(zentora_${name} PRIVATE ${ZENTORA_WARNINGS})
  target_link_libraries(zentora_${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()

zentora_layer(base
  SOURCES
    base/clock.cpp base/coded_error.cpp base/context.cpp base/encoding.cpp base/error.cpp
    base/json.cpp base/paths.cpp base/strings.cpp base/thread_group.cpp base/url.cpp
  EXPOSES base
  PUBLIC zentora_version nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE OpenSSL::Crypto)

# The version lives in one object of its own: a binary that links another
# version object before this library carries that version instead.
add_library(zentora_version STATIC src/version/version.cpp)
target_include_directories(zentora_version PRIVATE "${CMAKE_BINARY_DIR}/layers/base")
target_compile_definitions(zentora_version PRIVATE ZENTORA_APP_VERSION="${PROJECT_VERSION}")

zentora_layer(core
  SOURCES
    internal/appconfig/bools.cpp internal/appconfig/settings.cpp internal/appconfig/store.cpp
    internal/apperr/apperr.cpp
    internal/db/db.cpp internal/db/queries.cpp
    internal/dialogutil/dialogutil.cpp
    internal/httpclient/client.cpp internal/httpclient/exchange.cpp internal/httpclient/transport.cpp
    internal/instance/selector.cpp
    internal/lifecycle/lifecycle.cpp
    internal/logger/default.cpp internal/logger/file_logger.cpp
    internal/loose/loose.cpp
    internal/payment/price_guard.cpp
    internal/power/guard.cpp
    internal/redact/redact.cpp
    internal/secret/secret.cpp
    internal/sentryreport/client.cpp internal/sentryreport/report.cpp
    internal/ssh/address.cpp internal/ssh/auth.cpp internal/ssh/channel.cpp internal/ssh/known_hosts.cpp internal/ssh/session.cpp
    internal/ssh/sftp.cpp
  EXPOSES
    internal/appconfig internal/apperr internal/db internal/dialogutil internal/httpclient
    internal/instance internal/lifecycle internal/logger internal/loose internal/payment internal/power internal/redact
    internal/secret internal/sentryreport internal/ssh
  PUBLIC zentora_base
  PRIVATE zentora_sqlite PkgConfig::CURL PkgConfig::LIBSSH OpenSSL::SSL OpenSSL::Crypto)

zentora_layer(httpserver
  SOURCES
    shell/http_message.cpp shell/http_server.cpp shell/loopback_connection.cpp shell/loopback_server.cpp
    shell/loopback_worker.cpp shell/worker_pool.cpp
  EXPOSES
    shell/http_message.h shell/http_server.h shell/loopback_connection.h shell/loopback_server.h shell/worker_pool.h
  PUBLIC zentora_core
  PRIVATE PkgConfig::ZENTORA_HTTPLIB)

zentora_layer(mcp
  SOURCES
    internal/mcp/bridge.cpp internal/mcp/config.cpp internal/mcp/engine.cpp internal/mcp/http.cpp
    internal/mcp/listener.cpp internal/mcp/loopback_peer.cpp internal/mcp/protocol.cpp
    internal/mcp/redact.cpp internal/mcp/tools.cpp
  EXPOSES internal/mcp
  PUBLIC zentora_core zentora_httpserver
  PRIVATE PkgConfig::ZENTORA_HTTPLIB PkgConfig::CURL OpenSSL::Crypto)

zentora_layer(binding INTERFACE
  EXPOSES binding
  PUBLIC zentora_core)

zentora_layer(services
  SOURCES
    services/app/deep_link.cpp services/app/lifecycle.cpp services/app/main_window.cpp services/app/service.cpp
    services/auth/claims.cpp services/auth/client.cpp services/auth/report_user.cpp services/auth/signed_in.cpp
    services/auth/scopes.cpp services/auth/service.cpp services/auth/subvolume.cpp services/auth/token_store.cpp
    services/domain/service.cpp
    services/feedback/service.cpp
    services/fs/address.cpp services/fs/cloud_files.cpp services/fs/download.cpp services/fs/environments.cpp
    services/fs/fs_service.cpp services/fs/grant.cpp
    services/fs/http_stream.cpp services/fs/import_source.cpp services/fs/instance_files.cpp
    services/fs/instance_sftp.cpp services/fs/instance_sftp_pool.cpp services/fs/limits.cpp services/fs/names.cpp services/fs/resolve.cpp
    services/fs/s3_client.cpp services/fs/s3_sign.cpp services/fs/ssh_import.cpp services/fs/ssh_shared.cpp
    services/fs/stream.cpp services/fs/tokens.cpp services/fs/transfer_steps.cpp services/fs/upload.cpp
    services/instance/market.cpp services/instance/operations.cpp services/instance/rental.cpp
    services/instance/service.cpp services/instance/terminal.cpp services/instance/values.cpp
    services/logging/log_service.cpp
    services/mcp/service.cpp
    services/setting/setting_service.cpp
    services/transfer/file_operations.cpp services/transfer/folder_aggregator.cpp services/transfer/helpers.cpp
    services/transfer/keep_awake.cpp
    services/transfer/run_registry.cpp services/transfer/scheduler.cpp services/transfer/service.cpp
    services/transfer/service_controls.cpp
    services/transfer/service_walks.cpp services/transfer/speed_meter.cpp
    services/transfer/service_expand.cpp services/transfer/service_parent.cpp
    services/transfer/service_persistence.cpp services/transfer/service_progress.cpp
    services/transfer/service_runtime.cpp services/transfer/service_wake.cpp services/transfer/task_store.cpp
    services/update/manifest.cpp services/update/service.cpp services/update/updater.cpp
    services/update/version.cpp
    services/volume/service.cpp services/volume/summary.cpp
    services/wallet/service.cpp
  EXPOSES services
  PUBLIC zentora_core zentora_binding zentora_mcp
  PRIVATE PkgConfig::CURL PkgConfig::LIBSSH PkgConfig::LIBZIP PkgConfig::PUGIXML OpenSSL::Crypto)

zentora_layer(tools
  SOURCES
    tools/auth.cpp tools/domain.cpp tools/fs.cpp tools/instance.cpp tools/setting.cpp tools/table.cpp
    tools/terminal.cpp tools/tools.cpp tools/transfer.cpp tools/update.cpp tools/volume.cpp
  EXPOSES tools
  PUBLIC zentora_services zentora_mcp)

zentora_layer(shell
  SOURCES
    shell/app.cpp shell/assets.cpp shell/browser_server.cpp shell/desktop.cpp shell/events.cpp
    shell/panic.cpp shell/registry.cpp shell/runtime.cpp shell/single_instance.cpp shell/window.cpp
    internal/power/logind_sdbus.cpp
  EXPOSES shell
  PUBLIC zentora_core zentora_httpserver zentora_binding
  PRIVATE PkgConfig::ZENTORA_WEBKIT PkgConfig::ZENTORA_GTK PkgConfig::ZENTORA_SYSTEMD PkgConfig::ZENTORA_HTTPLIB
          OpenSSL::Crypto)
