#include "host_facts.hpp"

#include <errno.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "firewall_rules.hpp"
#include "platform/file.hpp"
#include "platform/node_addr.hpp"
#include "platform/udp_socket.hpp"

namespace relay_conf {

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::string text;
  if (Error err = read_file(path, &text); !err.ok()) return std::nullopt;
  return text;
}

// CAP_NET_BIND_SERVICE in this process's effective set (bit 10 of CapEff).
bool has_net_bind_service() {
  const std::optional<std::string> status = read_text("/proc/self/status");
  // With no capability mask to read, an effective user ID of root stands in for the capability.
  if (!status) return geteuid() == 0;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // 7 is the length of "CapEff:"; the blanks after it are skipped because from_chars accepts no
    // leading whitespace.
    const std::string hex = line.substr(line.find_first_not_of(" \t", 7));
    uint64_t caps = 0;
    std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
    // A mask of 0000000000000400 has just bit 10 set and gives true.
    return (caps >> 10) & 1;
  }
  return geteuid() == 0;
}

// The IPv4 addresses of this host's interfaces (network byte order), or none when they cannot
// be listed.
std::optional<std::set<uint32_t>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on every way out, including an exception from the set's insert.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  std::set<uint32_t> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry may have no address at all, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    out.insert(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  return out;
}

// Without a list of interfaces, the kernel answers the same question: binding an address that
// is not local fails with EADDRNOTAVAIL.
std::optional<bool> bindable(uint32_t ip_be) {
  UdpSocket probe;
  // Port 0 lets the kernel pick a free port, so a port already in use cannot be mistaken for a
  // foreign address.
  const Error err = UdpSocket::open_bound(ip_be, 0, false, &probe);
  if (err.ok()) return true;
  if (err.sys_errno() == EADDRNOTAVAIL) return false;
  // Other errors say nothing about the address, so the answer stays unknown.
  return std::nullopt;
}

// The group `gid` and its users, from the user database (files, or whatever NSS serves).
std::optional<FileGroup> file_group(gid_t gid) {
  std::vector<char> buf(16384);
  group gr;
  group* found = nullptr;
  int rc;
  while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (size_t{1} << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return std::nullopt;
  FileGroup out;
  out.name = found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
  if (found != nullptr) {
    for (char** m = found->gr_mem; *m != nullptr; ++m) out.users.emplace_back(*m);
  }
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_gid == gid) out.users.emplace_back(pw->pw_name);
  }
  endpwent();
  std::sort(out.users.begin(), out.users.end());
  out.users.erase(std::unique(out.users.begin(), out.users.end()), out.users.end());
  return out;
}

}  // namespace

HostFacts read_host_facts(const std::string& path, bool firewall) {
  HostFacts facts;
  if (utsname u; uname(&u) == 0) {
    int major = 0;
    int minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) == 2) facts.kernel = {major, minor};
  }
  if (firewall) facts.firewall_rules = read_firewall_rules();
  if (std::optional<std::string> range = read_text("/proc/sys/net/ipv4/ip_local_port_range")) {
    std::istringstream in(*range);
    int64_t lo = 0;
    int64_t hi = 0;
    if (in >> lo >> hi && lo <= hi) facts.ephemeral = std::make_pair(lo, hi);
  }
  if (std::optional<std::string> start =
          read_text("/proc/sys/net/ipv4/ip_unprivileged_port_start")) {
    std::istringstream in(*start);
    int64_t v = 0;
    if (in >> v) facts.unprivileged_port_start = v;
  }
  facts.can_bind_privileged = has_net_bind_service();
  std::optional<std::set<uint32_t>> addrs = interface_addresses();
  facts.is_local = [addrs = std::move(addrs)](uint32_t ip_be) -> std::optional<bool> {
    if (is_loopback(ip_be)) return true;
    if (addrs) return addrs->count(ip_be) > 0;
    return bindable(ip_be);
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    facts.file_mode = st.st_mode & 07777;
    if ((st.st_mode & S_IRGRP) != 0) facts.file_group = file_group(st.st_gid);
  }
  return facts;
}

}  // namespace relay_conf
