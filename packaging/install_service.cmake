# Installs the systemd unit of relay-server and, on a first installation, its configuration.
# Run by `cmake --install` after the install(CODE) block in packaging/install.cmake, which sets
# RELAY_UNIT_TEMPLATE, RELAY_EXAMPLE_CONF, RELAY_UNIT_DIR, RELAY_BIN_DIR and RELAY_WORK_DIR.
# Paths depend on the prefix given at install time; DESTDIR is honoured by file(INSTALL).

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${RELAY_BIN_DIR}")
  set(RELAY_BIN_PATH "${RELAY_BIN_DIR}")
else()
  set(RELAY_BIN_PATH "${prefix}/${RELAY_BIN_DIR}")
endif()
# Configuration lives in /etc for the system prefix, and under the prefix otherwise
# (/usr/local/etc), as the GNU directory conventions have it.
if(prefix STREQUAL "/usr")
  set(conf_dir "/etc/relay-server")
else()
  set(conf_dir "${prefix}/etc/relay-server")
endif()
set(RELAY_CONF_FILE "${conf_dir}/relay_conf.json")

set(unit "${RELAY_WORK_DIR}/relay-server.service")
configure_file("${RELAY_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${prefix}/${RELAY_UNIT_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The configuration is the administrator's once installed: an existing one is never replaced.
# A new one is the example, readable by its owner alone (root, under a real installation), in a
# directory that only its owner may enter; systemd hands the service its copy (see the unit).
set(staged_conf "$ENV{DESTDIR}${RELAY_CONF_FILE}")
if(EXISTS "${staged_conf}")
  message(STATUS "Keeping: ${staged_conf}")
else()
  file(INSTALL "${RELAY_EXAMPLE_CONF}" DESTINATION "${conf_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE)
  file(CHMOD "$ENV{DESTDIR}${conf_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  message(STATUS "Edit the service key in ${RELAY_CONF_FILE} before starting relay-server")
endif()
