/*
 * Converts IPv4 addresses and ports between network byte order, host order and decimal text.
 * Shifting and printing work on host order. The parsers differ in what they return:
 * parse_dotted_ipv4 gives network order, the port parsers a plain host-order number.
 */
#include "platform/node_addr.hpp"

#include <arpa/inet.h>

#include "platform/ascii.hpp"

NodeAddr NodeAddr::from_host(uint32_t ip_host, uint16_t port_host) {
  return NodeAddr{htonl(ip_host), htons(port_host)};
}

uint32_t NodeAddr::ip_host() const { return ntohl(ip_be); }
uint16_t NodeAddr::port_host() const { return ntohs(port_be); }

std::string NodeAddr::ip_text() const {
  uint32_t ip = ip_host();
  std::string out;
  out.reserve(15);
  // Highest octet first: 0x7F000001 yields 127, 0, 0 and 1, with no dot after shift 0.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ip >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

std::string NodeAddr::text() const { return ip_text() + ":" + std::to_string(port_host()); }

std::optional<uint32_t> parse_dotted_ipv4(std::string_view text) {
  uint32_t ip = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      // Checked after each digit, so value never passes 2559 and cannot overflow on a long run of
      // digits.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    // No digit was read, as in the second part of "1..2.3".
    if (pos == start) return std::nullopt;
    ip = (ip << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return htonl(ip);
}

std::optional<uint16_t> parse_port_number(std::string_view text) {
  const std::optional<uint64_t> v = read_decimal(text, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint16_t> parse_fixed_port(std::string_view text) {
  const std::optional<uint16_t> v = parse_port_number(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

bool is_loopback(uint32_t ip_be) { return (ntohl(ip_be) >> 24) == 127; }
