# The installation: the three programs, the example configuration, and the systemd unit with its
# system user (sysusers.d) and a first configuration. `make install PREFIX=/usr DESTDIR=/tmp/stage`, or
# `cmake --install BUILD --prefix PREFIX`. Included from the top level after the programs.
include(GNUInstallDirs)
install(TARGETS relay-server relay-client relay-conf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/relay_conf.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/relay-server/examples)

set(RELAY_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
# The unit names the installed paths, which are known for sure only at install time (the prefix
# can be given to `cmake --install`), so it is written then, from its template.
install(CODE "
  set(RELAY_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/relay-server.service.in\")
  set(RELAY_SYSUSERS_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/relay-server.sysusers\")
  set(RELAY_EXAMPLE_CONF \"${CMAKE_SOURCE_DIR}/examples/relay_conf.json\")
  set(RELAY_UNIT_DIR \"${RELAY_SYSTEMD_UNIT_DIR}\")
  set(RELAY_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(RELAY_WORK_DIR \"${CMAKE_BINARY_DIR}/packaging\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_service.cmake)
