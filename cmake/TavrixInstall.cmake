# How the client is installed, under any prefix, and the Debian package CPack makes from the
# same rules:
#
#   lib/tavrix_desktop/tavrix_desktop        the program, in a folder of its own
#   bin/tavrix_desktop                       a relative link to it: the command and the entry's Exec
#   share/tavrix_desktop/                    the resources folder: resources/ of the source tree,
#                                            rustdesk/ with whatever the builder put there
#   share/applications/com.tavrix.desktop.desktop
#   share/icons/hicolor/<size>/apps/com.tavrix.desktop.png
#
# The program's folder is its own because the RustDesk search also looks beside the executable:
# in bin/ that would be whatever else the system has there (a /usr/bin/rustdesk sorts before the
# copy shipped in share/tavrix_desktop/rustdesk/). The client reads its real path, through the
# link, so the folder it sees is lib/tavrix_desktop.
#
# The destinations are fixed rather than taken from GNUInstallDirs: the client finds its resources
# folder from its own executable (<program folder>/../../share/tavrix_desktop, in
# src/platform/linux/paths.cpp), so they must stay together. The names follow the application
# identifier, which Qt also gives the window system as the desktop file's name.
set(TAVRIX_INSTALL_PROGRAM_DIR lib/tavrix_desktop)
set(TAVRIX_INSTALL_RESOURCES share/tavrix_desktop)
set(TAVRIX_DESKTOP_ID com.tavrix.desktop)

install(TARGETS tavrix_desktop RUNTIME DESTINATION ${TAVRIX_INSTALL_PROGRAM_DIR})
# Relative, so that it holds under any prefix and in the package's staging folder; installed as a
# link (file(INSTALL) copies links as links).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/bin)
file(CREATE_LINK ../${TAVRIX_INSTALL_PROGRAM_DIR}/tavrix_desktop ${PROJECT_BINARY_DIR}/packaging/bin/tavrix_desktop SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/bin/tavrix_desktop DESTINATION bin)

# Besides what a builder adds, rustdesk/ holds a README and a .gitignore in the source tree: notes
# to the builder, not resources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${TAVRIX_INSTALL_RESOURCES}
  USE_SOURCE_PERMISSIONS
  REGEX "/rustdesk/(README\\.md|\\.gitignore)$" EXCLUDE)
# A builder's umask must not decide who may run the shipped RustDesk.
install(CODE "
  set(TAVRIX_MODES_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAVRIX_INSTALL_RESOURCES}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/TavrixInstallModes.cmake\")
")

# The entry names the installed command, bin/tavrix_desktop, by its full path, known only when installing
# (cmake --install --prefix, or CPack's /usr).
install(CODE "
  set(TAVRIX_DESKTOP_ENTRY_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/${TAVRIX_DESKTOP_ID}.desktop.in\")
  set(TAVRIX_DESKTOP_ENTRY_DIR \"${PROJECT_BINARY_DIR}/packaging\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/TavrixDesktopEntry.cmake\")
")

# The hicolor theme files an icon by its pixel size, so the size comes from the PNG itself
# (width and height are the big-endian words at bytes 16 and 20).
set(tavrix_icon ${PROJECT_SOURCE_DIR}/icons/icon.png)
file(READ ${tavrix_icon} tavrix_icon_header OFFSET 16 LIMIT 8 HEX)
string(SUBSTRING ${tavrix_icon_header} 0 8 tavrix_icon_w)
string(SUBSTRING ${tavrix_icon_header} 8 8 tavrix_icon_h)
math(EXPR tavrix_icon_w "0x${tavrix_icon_w}")
math(EXPR tavrix_icon_h "0x${tavrix_icon_h}")
if(NOT tavrix_icon_w EQUAL tavrix_icon_h)
  message(FATAL_ERROR "icons/icon.png is ${tavrix_icon_w}x${tavrix_icon_h}: a theme icon must be square")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tavrix_icon})
install(FILES ${tavrix_icon} DESTINATION share/icons/hicolor/${tavrix_icon_w}x${tavrix_icon_h}/apps
  RENAME ${TAVRIX_DESKTOP_ID}.png)

# ---- the Debian package (cpack -G DEB; scripts/package.sh) ----
set(TAVRIX_PACKAGE_MAINTAINER "tavrix" CACHE STRING
    "Maintainer field of the Debian package: \"Name <address>\"")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrix-desktop)
set(CPACK_PACKAGE_VENDOR tavrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvane desktop client")
set(CPACK_PACKAGE_DESCRIPTION [[
The desktop client of Orvane, the company help-desk and team-messenger
service: the server's pages in a window of their own, with calls, voice
messages, downloads, notifications and RustDesk remote support.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVRIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the executable links come from dpkg-shlibdeps; the web engine's helper process
# and data come with libqt6webenginewidgets6. Links and folders open through xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
