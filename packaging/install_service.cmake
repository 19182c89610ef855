# Installs the systemd unit of relay-server and, on a first installation, its configuration.
# Run by `cmake --install` after the install(CODE) block in packaging/install.cmake, which sets
# RELAY_UNIT_TEMPLATE, RELAY_SYSUSERS_TEMPLATE, RELAY_EXAMPLE_CONF, RELAY_UNIT_DIR,
# RELAY_BIN_DIR and RELAY_WORK_DIR.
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
# The service's system user and group, for systemd-sysusers (sysusers.d(5)).
set(sysusers_dir "${prefix}/lib/sysusers.d")
set(RELAY_SYSUSERS_FILE "${sysusers_dir}/relay-server.conf")

set(unit "${RELAY_WORK_DIR}/relay-server.service")
configure_file("${RELAY_UNIT_TEMPLATE}" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${prefix}/${RELAY_UNIT_DIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${RELAY_SYSUSERS_TEMPLATE}" DESTINATION "${sysusers_dir}"
     RENAME relay-server.conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The configuration is the administrator's once installed: an existing one is never replaced.
# A new one is the example, readable by its owner (root, under a real installation) and its
# group, in a directory that only they may enter; the group becomes relay-server below, or in
# the Debian package's postinst.
set(staged_conf "$ENV{DESTDIR}${RELAY_CONF_FILE}")
if(EXISTS "${staged_conf}")
  message(STATUS "Keeping: ${staged_conf}")
else()
  file(INSTALL "${RELAY_EXAMPLE_CONF}" DESTINATION "${conf_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  file(CHMOD "$ENV{DESTDIR}${conf_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  message(STATUS "Edit the service key in ${RELAY_CONF_FILE} before starting relay-server")
endif()

# Installed as root into the running system: the user and group now, and the configuration and
# its directory handed to the group while they still belong to root's (as the postinst does).
# A staged installation (DESTDIR) leaves that to whoever installs the stage.
execute_process(COMMAND id -u OUTPUT_VARIABLE euid OUTPUT_STRIP_TRAILING_WHITESPACE)
if("$ENV{DESTDIR}" STREQUAL "" AND euid STREQUAL "0")
  execute_process(COMMAND systemd-sysusers "${RELAY_SYSUSERS_FILE}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-sysusers ${RELAY_SYSUSERS_FILE} failed: the service has no user")
  endif()
  foreach(path_mode "${conf_dir}|g+rx,g-w,o-rwx" "${RELAY_CONF_FILE}|g+r,g-wx,o-rwx")
    string(REPLACE "|" ";" path_mode "${path_mode}")
    list(GET path_mode 0 path)
    list(GET path_mode 1 mode)
    execute_process(COMMAND stat -c %g "${path}" OUTPUT_VARIABLE gid
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(gid STREQUAL "0")
      execute_process(COMMAND chgrp relay-server "${path}" COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND chmod "${mode}" "${path}" COMMAND_ERROR_IS_FATAL ANY)
      message(STATUS "Group relay-server: ${path}")
    endif()
  endforeach()
else()
  message(STATUS "As root, create the service's user and hand it the configuration: "
          "systemd-sysusers ${RELAY_SYSUSERS_FILE}; "
          "chgrp relay-server ${conf_dir} ${RELAY_CONF_FILE}")
endif()
