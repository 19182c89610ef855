#include "netns_lab.hpp"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace fp_lab {

namespace {

constexpr int kTcxIngress = 46;  // libbpf 1.1 predates the name

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t add_bytes(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The IPv4 header (20 bytes + options) for `body` bytes after it, checksum filled.
std::vector<uint8_t> ip_header(const NodeAddr& from, const NodeAddr& to, size_t body,
                               int option_words, bool mf, uint16_t offset, uint16_t id) {
  size_t hl = 20 + 4 * static_cast<size_t>(option_words);
  std::vector<uint8_t> h(hl, 0);
  h[0] = static_cast<uint8_t>(0x40 | (hl / 4));
  put16(h, 2, static_cast<uint16_t>(hl + body));
  put16(h, 4, id);
  put16(h, 6, static_cast<uint16_t>((mf ? 0x2000 : 0) | offset));
  h[8] = 64;
  h[9] = IPPROTO_UDP;
  std::memcpy(&h[12], &from.ip_be, 4);
  std::memcpy(&h[16], &to.ip_be, 4);
  for (size_t i = 20; i < hl; ++i) h[i] = 1;  // NOP
  put16(h, 10, static_cast<uint16_t>(~fold(add_bytes(0, h.data(), hl))));
  return h;
}

// UDP header + payload with the full checksum over the pseudo-header.
std::vector<uint8_t> udp_segment(const NodeAddr& from, const NodeAddr& to,
                                 const std::vector<uint8_t>& payload, bool bad) {
  std::vector<uint8_t> u(8 + payload.size());
  std::memcpy(&u[0], &from.port_be, 2);
  std::memcpy(&u[2], &to.port_be, 2);
  put16(u, 4, static_cast<uint16_t>(u.size()));
  if (!payload.empty()) std::memcpy(u.data() + 8, payload.data(), payload.size());  // may be null
  uint32_t sum = 0;
  sum = add_bytes(sum, reinterpret_cast<const uint8_t*>(&from.ip_be), 4);
  sum = add_bytes(sum, reinterpret_cast<const uint8_t*>(&to.ip_be), 4);
  sum += IPPROTO_UDP;
  sum += static_cast<uint32_t>(u.size());
  sum = add_bytes(sum, u.data(), u.size());
  uint16_t check = static_cast<uint16_t>(~fold(sum));
  if (check == 0) check = 0xFFFF;
  if (bad) check = static_cast<uint16_t>(check ^ 0x0101);
  put16(u, 6, check);
  return u;
}

uint16_t next_id() {
  static uint16_t id = 1;
  return id++;
}

}  // namespace

int sh(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Namespaces of this lab whose test process is gone (killed by a time limit, say, before its
// destructors ran) are removed, so that a crashed run leaves nothing behind for long.
void remove_orphaned_namespaces() {
  std::istringstream names(sh_output("ip netns list"));
  for (std::string line; std::getline(names, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind("relayfp-", 0) != 0) continue;
    const size_t dash = name.find('-', 8);
    if (dash == std::string::npos) continue;
    const std::string pid = name.substr(8, dash - 8);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    (void)sh("ip netns del " + name);
  }
}

std::string cannot_make_namespaces() {
  if (::geteuid() != 0) return "not root: network namespaces and BPF links need it";
  remove_orphaned_namespaces();
  std::string probe = "relayfp-" + std::to_string(::getpid()) + "-probe";
  if (sh("ip netns add " + probe) != 0) return "`ip netns add` fails here";
  (void)sh("ip netns del " + probe);
  return "";
}

Netns::Netns(const std::string& tag) : name_("relayfp-" + std::to_string(::getpid()) + "-" + tag) {
  (void)sh("ip netns del " + name_);
  if (sh("ip netns add " + name_) != 0) return;
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = fd_ >= 0 && ip("link set lo up") == 0;
}

Netns::~Netns() {
  if (fd_ >= 0) ::close(fd_);
  (void)sh("ip netns del " + name_);
}

int Netns::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }
int Netns::exec(const std::string& command) const {
  return sh("ip netns exec " + name_ + " " + command);
}

NetnsScope::NetnsScope(const Netns& ns) {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::setns(ns.fd(), CLONE_NEWNET) != 0) {
    std::perror("setns");
    return;
  }
  struct stat want{}, now{};
  entered_ = ::fstat(ns.fd(), &want) == 0 && ::stat("/proc/thread-self/ns/net", &now) == 0 &&
             want.st_ino == now.st_ino && want.st_dev == now.st_dev;
}

NetnsScope::~NetnsScope() {
  if (previous_ >= 0) {
    if (::setns(previous_, CLONE_NEWNET) != 0) std::perror("setns back");
    ::close(previous_);
  }
}

NodeAddr addr(const char* ip, uint16_t port) {
  in_addr a{};
  ::inet_pton(AF_INET, ip, &a);
  return NodeAddr{a.s_addr, htons(port)};
}

Udp::Udp(const NodeAddr& at) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  int one = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = at.to_sockaddr();
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::perror("bind");
}

Udp::~Udp() {
  if (fd_ >= 0) ::close(fd_);
}

bool Udp::send(const std::vector<uint8_t>& payload, const NodeAddr& to) const {
  sockaddr_in sa = to.to_sockaddr();
  return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                  sizeof(sa)) == static_cast<ssize_t>(payload.size());
}

std::optional<Udp::Got> Udp::receive(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(70000);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return Got{std::move(buf), NodeAddr::from_sockaddr(sa)};
}

RawSender::RawSender() { fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
RawSender::~RawSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSender::send(const std::vector<uint8_t>& packet) const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr.s_addr, &packet[16], 4);
  return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                  sizeof(sa)) == static_cast<ssize_t>(packet.size());
}

std::vector<uint8_t> udp_packet(const NodeAddr& from, const NodeAddr& to,
                                const std::vector<uint8_t>& payload, const PacketShape& shape) {
  std::vector<uint8_t> u = udp_segment(from, to, payload, shape.bad_udp_checksum);
  std::vector<uint8_t> p = ip_header(from, to, u.size(), shape.option_words, shape.more_fragments,
                                     shape.fragment_offset, next_id());
  p.insert(p.end(), u.begin(), u.end());
  return p;
}

std::vector<std::vector<uint8_t>> udp_fragments(const NodeAddr& from, const NodeAddr& to,
                                                const std::vector<uint8_t>& payload,
                                                size_t first_bytes) {
  std::vector<uint8_t> u = udp_segment(from, to, payload, false);
  size_t cut = 8 + first_bytes;
  uint16_t id = next_id();
  std::vector<uint8_t> a = ip_header(from, to, cut, 0, true, 0, id);
  a.insert(a.end(), u.begin(), u.begin() + static_cast<ptrdiff_t>(cut));
  std::vector<uint8_t> b =
      ip_header(from, to, u.size() - cut, 0, false, static_cast<uint16_t>(cut / 8), id);
  b.insert(b.end(), u.begin() + static_cast<ptrdiff_t>(cut), u.end());
  return {a, b};
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  if (n > 0 && b[0] == 0xFF) b[0] = 0;
  return b;
}

int tcx_ingress_programs(int ifindex) {
  __u32 ids[16];
  __u32 count = 16;
  __u32 flags = 0;
  if (bpf_prog_query(ifindex, static_cast<bpf_attach_type>(kTcxIngress), 0, &flags, ids, &count) != 0)
    return errno == ENOENT ? 0 : -1;
  return static_cast<int>(count);
}

namespace {
bool ethtool_set(const char* device, uint32_t cmd) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ethtool_value v{};
  v.cmd = cmd;
  v.data = 0;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", device);
  req.ifr_data = reinterpret_cast<char*>(&v);
  bool ok = ::ioctl(s, SIOCETHTOOL, &req) == 0;
  ::close(s);
  return ok;
}
}  // namespace

bool tx_checksum_off(const char* device) { return ethtool_set(device, ETHTOOL_STXCSUM); }
bool rx_checksum_off(const char* device) { return ethtool_set(device, ETHTOOL_SRXCSUM); }

}  // namespace fp_lab
