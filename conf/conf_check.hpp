// Checking a relay-server configuration file before the server reads it.
//
// The file is read once, by the server's own code: decode_relay_conf says what it means and
// where each member stands (ConfPlaces), so the check and the server cannot disagree; the check
// adds only its own rules. It knows the services and the optional "metrics" member. Each
// finding is a problem (the server would run open, wrong, or not at all) or a warning (it runs
// as written, but probably not as meant); the table is in docs/man/relay-conf.1.
//
// No finding ever holds a key or any part of one: findings name members and positions, never a
// key's bytes.
//
// Plain functions over plain values; what depends on the machine comes in through HostFacts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay_conf {

// What the check needs to know about the machine the server will run on.
struct HostFacts {
  // The kernel's ephemeral port range (ip_local_port_range), when known.
  std::optional<std::pair<int64_t, int64_t>> ephemeral;
  // Ports below this need CAP_NET_BIND_SERVICE (ip_unprivileged_port_start).
  int64_t unprivileged_port_start = 1024;
  // Whether this process may bind those ports (runs with CAP_NET_BIND_SERVICE).
  bool can_bind_privileged = false;
  // Whether an IPv4 address (network byte order) is one of this host's; none when unknown.
  std::function<std::optional<bool>(uint32_t ip_be)> is_local;
  // The file's permission bits, when known.
  std::optional<mode_t> file_mode;
};

enum class Severity { kProblem, kWarning };

struct Finding {
  size_t offset = 0;  // byte offset in the file where it stands
  Severity severity = Severity::kProblem;
  std::string what;   // what is wrong
  std::string mend;   // how to mend it
};

struct CheckResult {
  std::vector<Finding> findings;  // in file order
  size_t services = 0;            // the number of services the server would start
  size_t problems = 0;
  size_t warnings = 0;
};

// The placeholder key of the example configuration: as good as no key.
inline constexpr std::string_view kPlaceholderKey = "change-me-before-use";
// Keys shorter than this (in bytes) draw a warning.
inline constexpr size_t kMinKeyBytes = 16;

CheckResult check_conf(std::string_view bytes, const HostFacts& host);

// 1-based line and column of a byte offset; columns count characters (UTF-8 code points), a
// tab is one.
struct TextPos {
  size_t line = 1;
  size_t column = 1;
};
TextPos position_of(std::string_view bytes, size_t offset);

// "FILE:LINE:COLUMN: problem: WHAT; MEND" (or "warning:").
std::string render_finding(std::string_view file, std::string_view bytes, const Finding& f);
// "FILE: N services, P problems, W warnings"
std::string render_summary(std::string_view file, const CheckResult& r);

// Edit distance with adjacent transpositions (optimal string alignment), ASCII case folded.
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace relay_conf
