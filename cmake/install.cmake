# Installing the client the way Linux desktops expect, under any prefix:
#   cmake --install build --prefix ~/.local
# puts the executable in bin, a desktop entry that handles quorrel-desktop://
# links in share/applications, the icon in the hicolor theme and the licence
# in share/doc/quorrel. The self-extracting package (target quorrel_run,
# packaging/make-run.sh) installs the same files for one user and registers
# the link handler.
include(GNUInstallDirs)

install(TARGETS quorrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/quorrel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The entry names the executable by its installed path, known only when
# installing (the prefix can be changed then). The path is quoted only when
# a desktop entry requires it (a blank or one of ' > < ~ | & ; * ? # ( )):
# xdg-open without a desktop environment cannot start a quoted path.
install(CODE "
  set(exe \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorrel\")
  if(exe MATCHES \"[\\\"`$\\\\%\\n]\")
    message(FATAL_ERROR \"the install path holds a character a desktop entry cannot carry: \${exe}\")
  endif()
  set(exec_path \"\${exe}\")
  if(exe MATCHES \"[ \\t'><~|&;*?#()]\")
    set(exec_path \"\\\"\${exe}\\\"\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/quorrel.desktop.in\" entry)
  string(REPLACE \"@QUORREL_EXEC@\" \"\${exec_path}\" entry \"\${entry}\")
  string(REPLACE \"@QUORREL_BIN@\" \"\${exe}\" entry \"\${entry}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/quorrel.desktop\" \"\${entry}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/quorrel.desktop\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")

set(ZENTORA_RUN_PACKAGE "${CMAKE_BINARY_DIR}/quorrel-${PROJECT_VERSION}-linux-amd64.run")
add_custom_command(
  OUTPUT "${ZENTORA_RUN_PACKAGE}"
  COMMAND "${CMAKE_SOURCE_DIR}/packaging/make-run.sh" $<TARGET_FILE:quorrel> ${PROJECT_VERSION} "${ZENTORA_RUN_PACKAGE}"
  DEPENDS quorrel packaging/setup.sh packaging/make-run.sh packaging/quorrel.desktop.in packaging/quorrel.svg LICENSE
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Packing ${ZENTORA_RUN_PACKAGE}"
  VERBATIM)
add_custom_target(quorrel_run ALL DEPENDS "${ZENTORA_RUN_PACKAGE}")
