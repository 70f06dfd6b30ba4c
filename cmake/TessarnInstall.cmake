# `cmake --install` and `cpack -G DEB`: the executable with the two libraries it runs in
# <libdir>/tessarn (it loads libApp.so from its own folder and finds libtessarn.so through its
# RUNPATH), a link to it in <bindir>, and in the XDG data folders the desktop entry (the handler
# of otpauth links and .kdbx files) with its D-Bus service, the icons, the vault file type, the
# AppStream metainfo, the man page and the licence.
include(GNUInstallDirs)

set(TESSARN_ID org.tessarn.Tessarn)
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
configure_file(${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.desktop.in
               ${PROJECT_BINARY_DIR}/shell/${TESSARN_ID}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/shell/${TESSARN_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Desktops that start applications over D-Bus (DBusActivatable) start this: the name is the
# desktop entry's, and the process serves org.freedesktop.Application on it. Written at install
# time: Exec names the link in <bindir> under the prefix given then.
file(READ ${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.service.in TESSARN_DBUS_SERVICE_IN)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.service.in)
install(CODE "
  set(TESSARN_DBUS_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tessarn\")
  set(services \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\")
  file(MAKE_DIRECTORY \"\${services}\")
  string(CONFIGURE [[${TESSARN_DBUS_SERVICE_IN}]] text @ONLY)
  message(STATUS \"Installing: \${services}/${TESSARN_ID}.service\")
  file(WRITE \"\${services}/${TESSARN_ID}.service\" \"\${text}\")
")
install(FILES ${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${PROJECT_BINARY_DIR}/shell/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/shell/data/${TESSARN_ID}.mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${TESSARN_ID}.xml)
# Debian keeps man pages compressed; -n leaves out the time stamp, so builds stay the same.
set(TESSARN_MAN_GZ ${PROJECT_BINARY_DIR}/shell/tessarn.1.gz)
add_custom_command(OUTPUT ${TESSARN_MAN_GZ}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/shell/data/tessarn.1 > ${TESSARN_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/shell/data/tessarn.1 VERBATIM)
add_custom_target(tessarn_man ALL DEPENDS ${TESSARN_MAN_GZ})
install(FILES ${TESSARN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessarn RENAME copyright)

# `cpack -G DEB` in the build folder: tessarn_<version>_<arch>.deb, its dependencies those of the
# binaries (dpkg-shlibdeps) and the QML modules, style and fonts the interface loads at run time;
# the binaries stripped, their debug symbols in tessarn-dbgsym_<version>_<arch>.ddeb.
set(CPACK_PACKAGE_NAME tessarn)
set(CPACK_PACKAGE_VENDOR "The Tessarn developers")
set(CPACK_PACKAGE_CONTACT "The Tessarn developers <tessarn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password manager with one encrypted KeePass vault")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessarn keeps logins, one-time codes and passkeys in one encrypted KeePass (KDBX 4) vault,
imports from other password managers, merges duplicates and keeps a linked vault file in a
synced folder up to date with a three-way merge.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtessarn.so and libApp.so come with the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/shell ${PROJECT_BINARY_DIR}/app
    ${PROJECT_BINARY_DIR}/bridge)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  qml6-module-qtquick-controls qml6-module-qtquick-dialogs qml6-module-qtquick-layouts
  qml6-module-qtquick-shapes qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qt6-qpa-plugins libsecret-1-0 fonts-material-design-icons-iconfont)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, qt6-translations-l10n, fonts-noto-color-emoji, xdg-utils, libfile-mimeinfo-perl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS fprintd)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_GENERATOR DEB)
include(CPack)
