# `cmake --install` lays out under the prefix
#   bin/kivo                          the server
#   lib/kivo/kivo-check               its JPEG result checker
#   lib/kivo/tools/                   the tool folder as the build lays it out (built tools, links
#                                     to Debian's programs), found by kivo beside its executable
#   share/doc/kivo/README.md
#   lib/systemd/user/kivo.service     a user unit, not enabled
# and `cpack -G DEB` in the build folder makes a Debian package of the same under /usr.

# Installing (and cpack) takes the server and its tools as built, without building the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS kivo RUNTIME DESTINATION ${KIVO_INSTALL_BINDIR})
install(TARGETS kivo-check RUNTIME DESTINATION ${KIVO_INSTALL_HELPERDIR})
# Whatever the tool folder holds: links stay links, so Debian's programs are used where they are.
install(DIRECTORY ${PROJECT_BINARY_DIR}/tools/ DESTINATION ${KIVO_INSTALL_TOOLDIR} USE_SOURCE_PERMISSIONS)
set(KIVO_INSTALL_DOCDIR share/doc/kivo)
install(FILES README.md DESTINATION ${KIVO_INSTALL_DOCDIR})

# The unit names the installed binary, so it is written at install time, when the prefix is known
# (cpack installs under its own prefix).
install(CODE "
  set(KIVO_BINARY \"\${CMAKE_INSTALL_PREFIX}/${KIVO_INSTALL_BINDIR}/kivo\")
  set(KIVO_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${KIVO_INSTALL_DOCDIR}\")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/kivo.service.in ${PROJECT_BINARY_DIR}/packaging/kivo.service @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/packaging/kivo.service DESTINATION lib/systemd/user)

set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "kivo developers <kivo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local image-compression server (PNG, JPEG, GIF, WebP)")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The back-end server of a desktop image-compression application: it compresses images with "
    "external tools, keeps backups so that each compression can be undone, and reports every job "
    "over a WebSocket. Start it with `systemctl --user start kivo`.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries the binaries link, found by dpkg-shlibdeps, and the packages of the programs the
# tool folder links to.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_property(toolPackages GLOBAL PROPERTY KIVO_TOOL_PACKAGES)
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${toolPackages})
include(CPack)
