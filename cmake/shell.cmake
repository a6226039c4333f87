# The front-end tree embedded in the executable (the window shell's library
# itself is a layer of cmake/layers.cmake).

# zentora_embed_assets(<library> SYMBOL <prefix> TREES <dir>...): a static
# library whose EmbeddedAssets() is the first of the folders that holds an
# index.html, chosen and read at build time (the tree may be built by an
# earlier build step).
function(zentora_embed_assets name)
  cmake_parse_arguments(E "" "SYMBOL" "TREES" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/generated/${name}.cpp")
  list(JOIN E_TREES "|" trees)
  add_custom_target(${name}_gen
    BYPRODUCTS "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${out}" "-DTREES=${trees}" "-DSYMBOL=${E_SYMBOL}"
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake"
    COMMENT "Embedding ${name}"
    VERBATIM)
  add_library(${name} STATIC "${out}")
  add_dependencies(${name} ${name}_gen)
  target_link_libraries(${name} PUBLIC zentora_shell)
endfunction()

# The front end's build output when it exists, else the small test page.
set(ZENTORA_FRONTEND_DIST "${CMAKE_SOURCE_DIR}/frontend/dist" CACHE PATH "Front-end tree embedded in quorrel")
zentora_embed_assets(zentora_frontend_assets SYMBOL zentora_frontend_asset
  TREES "${ZENTORA_FRONTEND_DIST}" "${CMAKE_SOURCE_DIR}/tests/web")
# The test page alone, for the shell's own window tests.
zentora_embed_assets(zentora_testpage_assets SYMBOL zentora_testpage_asset
  TREES "${CMAKE_SOURCE_DIR}/tests/web")

target_link_libraries(quorrel PRIVATE zentora_shell zentora_frontend_assets)
target_link_libraries(quorrel_test_hooks PRIVATE zentora_shell zentora_testpage_assets)

# The front end's own build step may be declared after this file: look for it
# once the whole project is read.
function(zentora_depend_on_frontend)
  if(TARGET frontend_dist)
    add_dependencies(zentora_frontend_assets_gen frontend_dist)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL zentora_depend_on_frontend)
