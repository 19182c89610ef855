// Turning a service's address text into the address its socket binds to.
//
// The first dot or colon in the text decides how it is read:
//   a dot first:   dotted IPv4 text as parse_dotted_ipv4 (node_addr.hpp) reads it: four decimal
//                  numbers 0..255, leading zeros read as decimal (010 is ten), nothing else;
//   a colon first: an IPv6 address, of which only an IPv4-mapped one (::ffff:a.b.c.d) gives an
//                  IPv4 address;
//   neither:       no address (host names are never looked up).
// No address means the socket binds to every local IPv4 address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The IPv4 address (network byte order) that `text` gives, or none.
std::optional<uint32_t> parse_bind_ip(std::string_view text);

// True for 224.0.0.0 .. 239.255.255.255 (network byte order): such a bind address binds every
// local address with address reuse, and joins no group.
bool is_multicast(uint32_t ip_be);

// The address a service's socket binds for the address `parsed` (parse_bind_ip's): none, every
// local IPv4 address, for no address and for a multicast one (not a local address: such a
// socket binds every address, with address reuse so that other listeners on the group's port
// can coexist, and joins no group); else `parsed` itself, 0.0.0.0 included.
std::optional<uint32_t> effective_bind_ip(std::optional<uint32_t> parsed);
// The address a service with the address text `text` binds, 0 (0.0.0.0) for every address: the
// one rule above, in the form a socket address or a fast-path key takes.
uint32_t service_bind_ip(std::string_view text);

// The text form of a bind address for error texts: "a.b.c.d:port", or ":port" with no address.
std::string bind_address_text(std::optional<uint32_t> ip_be, int64_t port);
