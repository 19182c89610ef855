#include "platform/node_addr.hpp"

#include <arpa/inet.h>

NodeAddr NodeAddr::from_host(uint32_t ip_host, uint16_t port_host) {
  return NodeAddr{htonl(ip_host), htons(port_host)};
}

uint32_t NodeAddr::ip_host() const { return ntohl(ip_be); }
uint16_t NodeAddr::port_host() const { return ntohs(port_be); }

std::string NodeAddr::ip_text() const {
  uint32_t ip = ip_host();
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ip >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

std::string NodeAddr::text() const { return ip_text() + ":" + std::to_string(port_host()); }
