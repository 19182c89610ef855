// The host's packet filter rules as relay-conf check sees them: which of them name a UDP port,
// and reading them from the system (nftables' ruleset, and the iptables rules that nftables
// does not list).
//
// The fast path forwards an admitted pair's datagrams below netfilter, so a rule on a
// service's port no longer sees them; the check warns where it finds one. Reading the rules
// needs CAP_NET_ADMIN: without it, or without the tools, they are unknown and nothing is said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay_conf {

// Whether `rule`, one line of `nft list ruleset` or of `iptables-save`, matches UDP datagrams
// by destination or source port `port` (alone, in a set, a list or a range). A rule on TCP, or
// one without a port, does not.
bool rule_names_udp_port(std::string_view rule, int64_t port);

// The rules of this host, one a line, from `nft list ruleset` and `iptables-legacy-save` (the
// tools found on PATH or in /usr/sbin); none when neither could be read.
std::optional<std::vector<std::string>> read_firewall_rules();

}  // namespace relay_conf
