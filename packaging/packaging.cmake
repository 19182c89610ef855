# Man pages, `make uninstall` support and the Debian package (CPack). Included from the top
# level after the programs, so that it sees every install rule.

include(GNUInstallDirs)

# ---- man pages, compressed as Debian wants (gzip -9n: no name, no time stamp) -----------------
set(RELAY_MAN_PAGES relay-server.8 relay-client.1 relay-conf.1)
set(relay_man_out)
foreach(page ${RELAY_MAN_PAGES})
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/docs/man/${page} ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}
    VERBATIM)
  list(APPEND relay_man_out ${gz})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${relay_man_out})

# ---- the Debian package: make package ---------------------------------------------------------
set(RELAY_DEB_MAINTAINER "relay-server developers <relay-server@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relay-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RELAY_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP relay for pairs of nodes behind NATs")
set(CPACK_PACKAGE_DESCRIPTION
"relay-server relays UDP datagrams between two nodes that cannot reach each
other directly. Each configured service listens on one UDP port; two nodes join
its room with a key, and each datagram of one is forwarded to the other.
The package also holds relay-client, a node for trying the relay and bridging a
local UDP program, and relay-conf, which checks and generates configurations.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The configuration is the administrator's: a conffile, kept on upgrade and on removal.
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/conffiles ${CMAKE_BINARY_DIR}/debian/conffiles
               COPYONLY)
# The postinst creates the service's system user with systemd-sysusers and hands it the
# configuration (root:relay-server, 0640).
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/debian/postinst
               COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/debian/conffiles;${CMAKE_BINARY_DIR}/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The copyright file and the Debian changelog go into the staged tree before it is packed.
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
set(RELAY_DEB_DOC_SOURCES "${CMAKE_SOURCE_DIR}/packaging/debian/copyright;${CMAKE_BINARY_DIR}/debian/changelog")
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb_docs.cmake.in
               ${CMAKE_BINARY_DIR}/debian/deb_docs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/debian/deb_docs.cmake)
include(CPack)

# ---- make uninstall ---------------------------------------------------------------------------
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_SOURCE_DIR}/packaging/uninstall.cmake
  VERBATIM)
