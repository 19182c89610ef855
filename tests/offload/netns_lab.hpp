// Network namespaces of a test's own, and datagrams built by hand, for the fast path's tests.
//
// A Netns is made with `ip netns add` as "relayfp-PID-TAG" (PID the test process's), and
// deleted with everything in it when the object goes.
// Entered (NetnsScope) it is the calling thread's namespace until the scope ends; a socket
// keeps the namespace it was made in. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/node_addr.hpp"

namespace fp_lab {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kMustHappen{5000};

// Why namespaces cannot be made here ("" when they can): not root, or `ip netns` refused.
std::string cannot_make_namespaces();

// Runs a shell command; returns its exit status (-1 when it could not run).
int sh(const std::string& command);
// Runs it and returns its standard output.
std::string sh_output(const std::string& command);

class Netns {
 public:
  explicit Netns(const std::string& tag);  // lo is brought up
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // `ip -n NAME ...`, `ip netns exec NAME ...`: exit status.
  int ip(const std::string& args) const;
  int exec(const std::string& command) const;
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

class NetnsScope {
 public:
  explicit NetnsScope(const Netns& ns);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  // Whether the calling thread is in the namespace now (a test asserts it before it attaches
  // anything: never to this host's own devices).
  bool entered() const { return entered_; }

 private:
  int previous_ = -1;
  bool entered_ = false;
};

NodeAddr addr(const char* ip, uint16_t port);

// A UDP socket bound to `at`, with a large receive buffer, in the current namespace.
class Udp {
 public:
  explicit Udp(const NodeAddr& at);
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd() const { return fd_; }
  bool send(const std::vector<uint8_t>& payload, const NodeAddr& to) const;
  struct Got {
    std::vector<uint8_t> payload;
    NodeAddr from;
  };
  // The next datagram, waiting up to `wait`.
  std::optional<Got> receive(std::chrono::milliseconds wait = kMustHappen) const;

 private:
  int fd_ = -1;
};

// A raw IPv4 socket that sends whole packets as built, full checksums included (no device
// completes them), in the current namespace.
class RawSender {
 public:
  RawSender();
  ~RawSender();
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  bool send(const std::vector<uint8_t>& packet) const;

 private:
  int fd_ = -1;
};

// An IPv4 + UDP packet from `from` to `to`, checksums computed in full.
struct PacketShape {
  int option_words = 0;         // IP options (NOPs), 4 bytes each
  bool more_fragments = false;  // MF set
  uint16_t fragment_offset = 0; // in 8-byte units
  bool bad_udp_checksum = false;
};
std::vector<uint8_t> udp_packet(const NodeAddr& from, const NodeAddr& to,
                                const std::vector<uint8_t>& payload, const PacketShape& shape = {});
// The two fragments of one datagram: the first carries the UDP header and `first_bytes` of
// payload (a multiple of 8, less 8), the second the rest.
std::vector<std::vector<uint8_t>> udp_fragments(const NodeAddr& from, const NodeAddr& to,
                                                const std::vector<uint8_t>& payload,
                                                size_t first_bytes);

std::vector<uint8_t> bytes(size_t n, uint8_t seed);

// How many tcx ingress programs the device `ifindex` of the current namespace has attached.
int tcx_ingress_programs(int ifindex);

// Turns checksum offload off on a device of the current namespace: transmit (a datagram
// leaving it has its checksum completed in software) or receive (a veth then no longer marks
// what it receives as verified, so the stack verifies it).
bool tx_checksum_off(const char* device);
bool rx_checksum_off(const char* device);

}  // namespace fp_lab
