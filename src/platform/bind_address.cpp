#include "platform/bind_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/node_addr.hpp"

namespace {

// An IPv6 address text; only an IPv4-mapped one (::ffff:a.b.c.d) gives an IPv4 address.
std::optional<uint32_t> parse_mapped(std::string_view text) {
  std::string z(text);  // inet_pton needs a terminated string
  // The C string would end at an embedded NUL, and inet_pton would accept the part before it.
  if (z.find('\0') != std::string::npos) return std::nullopt;
  in6_addr a6;
  if (::inet_pton(AF_INET6, z.c_str(), &a6) != 1) return std::nullopt;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a6.s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) != 0) return std::nullopt;
  uint32_t ip_be;
  std::memcpy(&ip_be, a6.s6_addr + 12, sizeof(ip_be));
  return ip_be;
}

}  // namespace

std::optional<uint32_t> parse_bind_ip(std::string_view text) {
  size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return std::nullopt;  // empty text, host names
  if (text[first] == '.') return parse_dotted_ipv4(text);
  return parse_mapped(text);
}

bool is_multicast(uint32_t ip_be) { return (ntohl(ip_be) >> 28) == 0xE; }

std::optional<uint32_t> effective_bind_ip(std::optional<uint32_t> parsed) {
  if (parsed && is_multicast(*parsed)) return std::nullopt;
  return parsed;
}

std::string bind_address_text(std::optional<uint32_t> ip_be, int64_t port) {
  std::string out;
  if (ip_be) out = NodeAddr{*ip_be, 0}.ip_text();
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

uint32_t service_bind_ip(std::string_view text) {
  return effective_bind_ip(parse_bind_ip(text)).value_or(0);
}
