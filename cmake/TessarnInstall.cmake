# `cmake --install`: the executable with the two libraries it runs in <libdir>/tessarn (it loads
# libApp.so from its own folder and finds libtessarn.so through its RUNPATH), a link to it in
# <bindir>, and the desktop entry (the otpauth link handler) and icon in the XDG data folders.
include(GNUInstallDirs)

set(TESSARN_INSTALL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/tessarn)
set_target_properties(tessarn_shell_exe PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS tessarn_shell_exe RUNTIME DESTINATION ${TESSARN_INSTALL_PRIVATE_DIR})
install(TARGETS App LIBRARY DESTINATION ${TESSARN_INSTALL_PRIVATE_DIR})
if(TARGET tessarn)
  install(TARGETS tessarn LIBRARY DESTINATION ${TESSARN_INSTALL_PRIVATE_DIR})
endif()
# The link is made at install time, under the prefix given then (cmake --install --prefix).
file(RELATIVE_PATH TESSARN_BIN_TO_EXE /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${TESSARN_INSTALL_PRIVATE_DIR}/tessarn)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bin}\")
  message(STATUS \"Installing: \${bin}/tessarn -> ${TESSARN_BIN_TO_EXE}\")
  file(CREATE_LINK \"${TESSARN_BIN_TO_EXE}\" \"\${bin}/tessarn\" SYMBOLIC)
")

# Installed, Tessarn is on the PATH.
set(TESSARN_DESKTOP_EXEC tessarn)
set(TESSARN_DESKTOP_TRYEXEC tessarn)
configure_file(${PROJECT_SOURCE_DIR}/shell/data/tessarn.desktop.in
               ${PROJECT_BINARY_DIR}/shell/tessarn.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/shell/tessarn.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/shell/data/tessarn.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
