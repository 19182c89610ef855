// NodeAddr: an IPv4 address and UDP port, as a datagram's sender or destination.
//
// Held in binary (network byte order, as the socket layer delivers it) so that the data path
// compares two addresses with two integer compares. Two NodeAddrs are equal exactly when their
// text forms ("a.b.c.d:port", decimal, no leading zeros) are equal.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct NodeAddr {
  uint32_t ip_be = 0;    // IPv4 address, network byte order
  uint16_t port_be = 0;  // UDP port, network byte order

  friend bool operator==(const NodeAddr&, const NodeAddr&) = default;

  static NodeAddr from_host(uint32_t ip_host, uint16_t port_host);
  // The socket layer's form, both ways: the one conversion between the two.
  static NodeAddr from_sockaddr(const sockaddr_in& sa) { return {sa.sin_addr.s_addr, sa.sin_port}; }
  sockaddr_in to_sockaddr() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip_be;
    sa.sin_port = port_be;
    return sa;
  }
  uint32_t ip_host() const;
  uint16_t port_host() const;
  // "a.b.c.d:port"
  std::string text() const;
  // "a.b.c.d"
  std::string ip_text() const;
};

// The one reading of dotted IPv4 text, shared by the server, relay-client and relay-conf:
// exactly four decimal numbers 0..255 separated by single dots, nothing else. Leading zeros are
// allowed and the digits read as decimal: 010 is ten, never eight, and 0127.0.0.1 is 127.0.0.1.
// The address in network byte order, or none.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text);

// Whether an address (network byte order) is in 127.0.0.0/8, all of which is this host's own on
// Linux, though an interface lists 127.0.0.1 alone.
bool is_loopback(uint32_t ip_be);

// The port rules, one place for all three programs. A port is a number from 0 to 65535 (UDP and
// TCP alike), 0 asking the system to pick one; a port that a peer is to reach, or that is named
// for a file, is fixed: 1 to 65535.
//
// A port written in decimal (digits only, leading zeros allowed): 0..65535, or none.
std::optional<uint16_t> parse_port_number(std::string_view text);
// The same, 0 refused: a fixed port, or none.
std::optional<uint16_t> parse_fixed_port(std::string_view text);

// Whether `port` (a configured number) can be a port at all: 0..65535.
constexpr bool is_port_number(int64_t port) { return port >= 0 && port <= 65535; }
