// Reading the HostFacts that a check needs from the running system.
//
// Everything here degrades to "unknown" rather than failing: a check run inside a sandbox
// (the systemd unit's ExecStartPre= has no netlink socket, for one) reports what it can.
#pragma once

#include <string>

#include "conf_check.hpp"

namespace relay_conf {

// The machine's facts, with the permission bits of the file at `path` (none when it cannot be
// examined).
HostFacts read_host_facts(const std::string& path);

}  // namespace relay_conf
