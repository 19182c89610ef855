// What a check needs to know about the machine the server will run on (HostFacts), and reading
// it from the running system. Tests give HostFacts by hand.
//
// Everything here degrades to "unknown" rather than failing: a check run inside a sandbox
// (the systemd unit's ExecStartPre= has no netlink socket, for one) reports what it can.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay_conf {

// The group that owns the file, and the users who read the file through it: the group's
// members and the users whose primary group it is.
struct FileGroup {
  std::string name;                // or its number, where it has no name
  std::vector<std::string> users;  // by name, sorted, each once
};

// What the check needs to know about the machine the server will run on.
struct HostFacts {
  // The kernel's ephemeral port range (ip_local_port_range), when known.
  std::optional<std::pair<int64_t, int64_t>> ephemeral;
  // Ports below this need CAP_NET_BIND_SERVICE (ip_unprivileged_port_start).
  int64_t unprivileged_port_start = 1024;
  // Whether this process may bind those ports (runs with CAP_NET_BIND_SERVICE).
  bool can_bind_privileged = false;
  // Whether an IPv4 address (network byte order) is one of this host's; none when unknown.
  std::function<std::optional<bool>(uint32_t ip_be)> is_local;
  // The file's permission bits, when known.
  std::optional<mode_t> file_mode;
  // The file's group, when the file and the user database can be read.
  std::optional<FileGroup> file_group;
  // The packet filter's rules, one a line (firewall_rules.hpp), when they can be read.
  std::optional<std::vector<std::string>> firewall_rules;
  // The kernel's version (major, minor), when known.
  std::optional<std::pair<int, int>> kernel;
};

// The machine's facts, with the permission bits of the file at `path` (none when it cannot be
// examined). The packet filter's rules are read only when `firewall` is set (it runs nft).
HostFacts read_host_facts(const std::string& path, bool firewall = false);

}  // namespace relay_conf
