// NodeAddr: an IPv4 address and UDP port, as a datagram's sender or destination.
//
// Held in binary (network byte order, as the socket layer delivers it) so that the data path
// compares two addresses with two integer compares. Two NodeAddrs are equal exactly when their
// text forms ("a.b.c.d:port", decimal, no leading zeros) are equal.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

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
