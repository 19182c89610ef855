// Checking a relay-server configuration file before the server reads it.
//
// The file is read once, by the server's own code: decode_relay_conf says what it means and
// where each member stands (ConfPlaces), so the check and the server cannot disagree; the check
// adds only its own rules. It knows the services and the optional top-level members. Each
// finding is a problem (the server would run open, wrong, or not at all) or a warning (it runs
// as written, but probably not as meant); the table is in docs/man/relay-conf.1.
//
// No finding ever holds a key or any part of one: findings name members and positions, never a
// key's bytes.
//
// Plain functions over plain values; what depends on the machine comes in through HostFacts.
// conf_report.hpp writes a result out; suggest.hpp guesses what a misspelt name meant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host_facts.hpp"

namespace relay_conf {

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
// The longest key that an auth request can carry, in bytes as the request writes it (a JSON
// string: a quotation mark, a backslash or a control byte takes more than one). The relay reads
// at most kRequestMax bytes of a request, and relay-client's request at its shortest, with an
// empty ID and room, \xFF{"cmd":1,"id":"","key":"","roomid":"","type":1}, takes
// kShortestRequest of them without the key's own bytes. A longer key admits no one.
inline constexpr size_t kRequestMax = 1500;
inline constexpr size_t kShortestRequest = 48;
inline constexpr size_t kMaxKeyBytes = kRequestMax - kShortestRequest;  // 1452

// What the file is checked for: a start of the server, or a reload of a running one (the file
// must then ask for reloads, or the signal that asks for one ends the server).
enum class CheckFor { kStart, kReload };

CheckResult check_conf(std::string_view bytes, const HostFacts& host,
                       CheckFor purpose = CheckFor::kStart);

}  // namespace relay_conf
