#include "conf_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include "conf_report.hpp"
#include "firewall_rules.hpp"
#include "config/config.hpp"
#include "platform/ascii.hpp"
#include "platform/file.hpp"
#include "platform/json.hpp"
#include "platform/json_write.hpp"
#include "platform/node_addr.hpp"
#include "platform/bind_address.hpp"
#include "suggest.hpp"

namespace relay_conf {

namespace {

// "port, ip, key": the members of an object, as a mend lists them.
std::string listed(std::span<const std::string_view> keys) {
  std::string out;
  for (std::string_view key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// A text from the file (a member name, an address) or a packet filter rule as it may be shown:
// at most `limit` bytes, with quotes, backslashes and non-printing bytes escaped. Never used for
// a key.
std::string shown(std::string_view text, size_t limit = 40) {
  std::string out = "\"";
  append_shown(text.substr(0, limit), '"', &out);
  if (text.size() > limit) out += "...";
  out += '"';
  return out;
}

class Checker {
 public:
  Checker(std::string_view bytes, const HostFacts& host, CheckFor purpose)
      : bytes_(bytes), host_(host), purpose_(purpose), positions_(bytes) {}

  CheckResult run() {
    check_mode();
    // The server's error names the first fault; places_ holds the syntax fault as a value, or
    // every mismatch, and the check reports each of them.
    Config config;
    read_whole_ = decode_relay_conf(bytes_, &config, &places_).ok();
    if (!places_.syntax.ok()) {
      problem(places_.syntax.offset,
              "syntax error (the server refuses the file and starts no service): " +
                  places_.syntax.description(),
              "correct the JSON here");
      return finish();
    }
    check_top();
    result_.services = places_.services.size();
    for (size_t i = 0; i < places_.services.size(); ++i) {
      check_service(places_.services[i], config.Services[i]);
    }
    check_shared(config);
    check_metrics(config);
    check_settings(config);
    check_offload(config);
    return finish();
  }

 private:
  void problem(size_t off, std::string what, std::string mend) {
    result_.findings.push_back({off, Severity::kProblem, std::move(what), std::move(mend)});
  }
  void warning(size_t off, std::string what, std::string mend) {
    result_.findings.push_back({off, Severity::kWarning, std::move(what), std::move(mend)});
  }
  void finding(Severity severity, size_t off, std::string what, std::string mend) {
    result_.findings.push_back({off, severity, std::move(what), std::move(mend)});
  }

  CheckResult finish() {
    std::stable_sort(result_.findings.begin(), result_.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    for (const Finding& f : result_.findings) {
      (f.severity == Severity::kProblem ? result_.problems : result_.warnings)++;
    }
    return std::move(result_);
  }

  // The file holds the keys: no one but its owner may write it, and no one but its owner and
  // the server's user may read it. Reading through the group is fine while at most one user is
  // in the group: the server's own (the package's relay-server, with the file root:relay-server
  // 0640).
  void check_mode() {
    if (!host_.file_mode) return;
    const mode_t mode = *host_.file_mode;
    static constexpr char kOct[] = "01234567";
    std::string shown_mode = "0";
    for (int shift = 6; shift >= 0; shift -= 3) shown_mode += kOct[(mode >> shift) & 7];
    static const std::string kMend =
        "make it readable by its owner alone (chmod 600), or by a group that holds the "
        "server's user alone (chmod 640)";
    const std::string holds = " (mode " + shown_mode + ") and holds the service keys";
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
      problem(0, "the file is writable by group or others" + holds, kMend);
    } else if ((mode & S_IROTH) != 0) {
      problem(0, "the file is readable by others" + holds, kMend);
    } else if ((mode & S_IRGRP) != 0) {
      const std::optional<FileGroup>& group = host_.file_group;
      if (!group) {
        problem(0, "the file is readable by its group, whose users cannot be learnt" + holds,
                kMend);
      } else if (group->users.size() > 1) {
        problem(0,
                "the file is readable by group " + shown(group->name) + ", which " +
                    std::to_string(group->users.size()) + " users are in" + holds,
                kMend);
      }
    }
  }

  // The server's word on a value of the wrong type, in the check's terms.
  void mismatch(const ConfPlaces::Mismatch& m) {
    std::string what;
    switch (m.at) {
      case MismatchAt::kMember:
        what = "\"" + std::string(m.member) + "\"";
        break;
      case MismatchAt::kTopLevel:
        what = "the top level";
        break;
      case MismatchAt::kServiceElement:
        what = "a service";
        break;
    }
    const std::string expected = type_with_article(m.expected);
    problem(m.offset,
            what + " is " + kind_with_article(m.found) + ", not " + expected +
                ", so the server refuses the file and starts no service",
            "write it as " + expected);
  }

  static std::string type_with_article(ConfType type) {
    switch (type) {
      case ConfType::kInt64:
        return "an integer";
      case ConfType::kString:
        return "a string";
      case ConfType::kBool:
        return "true or false";
      case ConfType::kObject:
      case ConfType::kArray:
        break;
    }
    return "an " + std::string(conf_type_name(type));
  }

  static std::string kind_with_article(json::Kind kind) {
    switch (kind) {
      case json::Kind::kNull:
        return "null";
      case json::Kind::kFalse:
      case json::Kind::kTrue:
        return "true or false";
      case json::Kind::kArray:
      case json::Kind::kObject:
        return "an " + std::string(json::kind_name(kind));
      default:
        return "a " + std::string(json::kind_name(kind));
    }
  }

  // The top level, the members given more than once, and the values of the wrong type.
  void check_top() {
    if (places_.top == json::Kind::kNull) {
      problem(places_.top_at, "the file holds null, so the server starts no service and exits",
              R"(write an object: {"services": [{"port": ..., "ip": ..., "key": ...}]})");
      return;
    }
    const std::vector<size_t>& services_at = places_.services_members;
    for (size_t i = 1; i < services_at.size(); ++i) {
      warning(services_at[i], "\"services\" is given more than once; the server reads each in "
                              "turn, the later over the earlier",
              "keep one \"services\" array");
    }
    for (const ConfPlaces::Repeat& r : places_.repeats) {
      warning(r.offset,
              "\"" + std::string(r.member) + "\" is given twice in " +
                  (r.in_metrics ? "\"metrics\"" : "this service") +
                  "; the server takes the later one",
              "keep one");
    }
    for (const ConfPlaces::Mismatch& m : places_.mismatches) mismatch(m);
    if (places_.top != json::Kind::kObject) return;

    // In the order of kTopMembers.
    const MemberRule rules[] = {
        {!services_at.empty(), Severity::kProblem,
         "the file has no services: the server starts nothing and exits",
         "no \"services\" member, so the server starts nothing and exits",
         R"(add "services": [{"port": ..., "ip": ..., "key": ...}])"},
        {!places_.metrics_members.empty(), Severity::kWarning, "the server serves no metrics",
         "", ""},
        {!places_.reload.given.empty(), Severity::kProblem,
         "the server never reads the file again, and SIGHUP ends it", "", ""},
        {!places_.version.given.empty(), Severity::kWarning,
         "the server shows no version of the file", "", ""},
        {!places_.offload.given.empty(), Severity::kWarning,
         "the server relays every datagram through its workers, without the kernel's fast path",
         "", ""},
    };
    static_assert(std::size(rules) == kTopMembers.size());
    check_members(places_.unread, kTopMembers, rules, places_.top_at);
    if (!services_at.empty() && places_.services.empty() && read_whole_) {
      problem(services_at.back(), "no services, so the server starts nothing and exits",
              "list at least one service");
    }
  }

  // What the check says of one member that an object may hold: when a member that is not read
  // was probably meant to be it (the first such name only, and only while the object does not
  // give it), and when the object lacks it.
  struct MemberRule {
    bool given = false;                    // the object gives the member
    Severity misspelt = Severity::kProblem;
    std::string_view effect;               // after "so ": what a misspelling or absence means
    std::string missing;                   // the finding when absent, or "" when absence is fine
    std::string_view missing_mend;
  };

  // "OWNER has no "KEY", so EFFECT".
  static std::string lacks(std::string_view owner, std::string_view key,
                           std::string_view effect) {
    return std::string(owner) + " has no \"" + std::string(key) + "\", so " + std::string(effect);
  }

  // One check of an object's members for every kind of object: `rules` go with `keys` (a
  // table of the configuration layer), position by position; the missing ones are reported at
  // `owner_at`.
  void check_members(const std::vector<ConfPlaces::Unread>& unread,
                     std::span<const std::string_view> keys, std::span<const MemberRule> rules,
                     size_t owner_at) {
    std::vector<bool> claimed(rules.size());
    for (const auto& [off, name] : unread) {
      const std::optional<size_t> near = nearest(name, keys);
      if (near && !rules[*near].given && !claimed[*near]) {
        claimed[*near] = true;
        const std::string key(keys[*near]);
        finding(rules[*near].misspelt, off,
                "member " + shown(name) + " is not read (did you mean \"" + key + "\"?), so " +
                    std::string(rules[*near].effect),
                "rename it \"" + key + "\"");
      } else if (near) {
        warning(off,
                "member " + shown(name) + " is not read (did you mean \"" +
                    std::string(keys[*near]) + "\"? it is given already)",
                "remove it");
      } else {
        warning(off, "member " + shown(name) + " is not read by the server",
                "remove it (the members here are: " + listed(keys) + ")");
      }
    }
    for (size_t m = 0; m < rules.size(); ++m) {
      if (!rules[m].given && !claimed[m] && !rules[m].missing.empty()) {
        problem(owner_at, rules[m].missing, std::string(rules[m].missing_mend));
      }
    }
  }

  void check_service(const ConfPlaces::Service& pos, const RelayConf& conf) {
    // In the order of kServiceMembers.
    static constexpr std::string_view kEffect[] = {
        "the server binds a port that the system picks and no line shows",
        "the server binds every local address",
        "the service admits anyone",
    };
    static constexpr std::string_view kMend[] = {
        "add \"port\" with the UDP port to listen on",
        "add \"ip\" with the address of this host to listen on, or \"0.0.0.0\" for every "
        "address",
        "add \"key\" with a long random secret (relay-conf gen makes one)",
    };
    static_assert(std::size(kEffect) == kServiceMembers.size());
    const auto members = pos.members();
    std::array<MemberRule, kServiceMembers.size()> rules;
    for (size_t m = 0; m < rules.size(); ++m) {
      rules[m] = {members[m]->at.has_value(), Severity::kProblem, kEffect[m],
                  lacks("this service", kServiceMembers[m], kEffect[m]), kMend[m]};
    }
    check_members(pos.unread, kServiceMembers, rules, pos.element);
    if (taken(pos.port)) check_port(*pos.port.at, conf.Port);
    if (taken(pos.ip)) check_ip(*pos.ip.at, conf.IP);
    if (taken(pos.key)) check_key(*pos.key.at, conf.RelayKey);
    if (taken(pos.port)) check_bind_conflict(pos, conf);
  }

  // Whether the file gives the member a value that the server takes.
  static bool taken(const ConfPlaces::Member& m) { return m.at && !m.mismatch; }

  // What a port or an address means for the socket that takes it: a service's UDP socket or
  // the metrics endpoint's TCP one.
  struct Listener {
    std::string_view proto;        // "UDP" or "TCP"
    std::string_view port_zero;    // after "port 0 lets the system pick a port, "
    std::string_view fails;        // after "so ": what a port or address it cannot take means
    std::string_view fails_later;  // the same, after "and": "the service then fails to bind"
    std::string_view binds_every;  // after "so ": what an address text that gives none means
    std::string_view multicast;    // after "is a multicast address, "
    std::string_view ip_mend;
  };
  static constexpr Listener kService = {
      "UDP",
      "which no line shows",
      "the service fails to bind",
      "the service then fails to bind",
      "the server binds every local address",
      "so the server binds every local address and joins no group",
      "write one of this host's addresses as four decimal numbers, such as 192.0.2.10, or "
      "\"0.0.0.0\" to mean every address",
  };
  static constexpr Listener kMetrics = {
      "TCP",
      "which no scrape configuration can name",
      "the metrics endpoint cannot listen (the services run without it)",
      "the metrics endpoint then cannot listen (the services run without it)",
      "the metrics endpoint listens on every local address",
      "on which the metrics endpoint cannot listen",
      "write \"127.0.0.1\" and scrape the endpoint there, or one of this host's addresses as "
      "four decimal numbers",
  };

  void check_port(size_t off, int64_t port, const Listener& l = kService) {
    const std::string p = "port " + std::to_string(port);
    if (port == 0) {
      problem(off, p + " lets the system pick a port, " + std::string(l.port_zero),
              "give a port from 1 to 65535");
      return;
    }
    if (!is_port_number(port)) {
      problem(off, p + " is not a " + std::string(l.proto) + " port, so " + std::string(l.fails),
              "give a port from 1 to 65535");
      return;
    }
    const int64_t start = host_.unprivileged_port_start;
    if (port < start && !host_.can_bind_privileged) {
      problem(off,
              p + " is below " + std::to_string(start) +
                  " and needs CAP_NET_BIND_SERVICE, which the server lacks here (the systemd "
                  "unit grants none), so " + std::string(l.fails),
              "use a port from " + std::to_string(start) + " up");
    } else if (port < 1024) {
      warning(off,
              p + " is privileged: the server binds it only with CAP_NET_BIND_SERVICE, which "
                  "the systemd unit does not grant",
              "use a port from 1024 up");
    }
    if (host_.ephemeral && port >= host_.ephemeral->first && port <= host_.ephemeral->second) {
      const std::string range =
          std::to_string(host_.ephemeral->first) + "-" + std::to_string(host_.ephemeral->second);
      warning(off,
              p + " is in the kernel's ephemeral range " + range +
                  ", so an outgoing socket may hold it when the server starts and " +
                  std::string(l.fails_later),
              "use a port outside " + range);
    }
  }

  // Checks an address text; returns the address it gives when that is one of this host's (or
  // may be), none when a problem was found.
  std::optional<uint32_t> check_ip(size_t off, const std::string& ip,
                                   const Listener& l = kService) {
    const std::string mend(l.ip_mend);
    const std::optional<uint32_t> parsed = parse_bind_ip(ip);
    if (!parsed) {
      std::string kind;
      const size_t first = ip.find_first_of(".:");
      if (ip.empty()) {
        kind = "is empty";
      } else if (first == std::string::npos) {
        kind = "is a host name, which is never looked up";
      } else if (ip[first] == ':') {
        kind = "is an IPv6 address";
      } else {
        kind = "is not four decimal numbers from 0 to 255";
      }
      problem(off, "ip " + shown(ip) + " " + kind + ", so " + std::string(l.binds_every), mend);
      return std::nullopt;
    }
    const std::string canonical = NodeAddr{*parsed, 0}.ip_text();
    if (is_multicast(*parsed)) {
      problem(off, "ip " + shown(ip) + " is a multicast address, " + std::string(l.multicast),
              mend);
      return std::nullopt;
    }
    if (ip.find(':') == std::string::npos && ip != canonical) {
      warning(off, "ip " + shown(ip) + " is read as " + canonical + " (leading zeros are decimal)",
              "write " + canonical);
    }
    if (*parsed == 0 || !host_.is_local) return parsed;
    if (std::optional<bool> local = host_.is_local(*parsed); local && !*local) {
      problem(off, "ip " + canonical + " is not an address of this host, so " +
                   std::string(l.fails),
              "give one of this host's addresses (ip -4 address shows them), or \"0.0.0.0\"");
      return std::nullopt;
    }
    return parsed;
  }

  // The metrics endpoint: its members; its port and address by a service's rules, for TCP; a
  // service's port beside it; and an address beyond loopback, where anyone who reaches the host
  // reads who talks how much.
  void check_metrics(const Config& config) {
    const std::vector<size_t>& given = places_.metrics_members;
    for (size_t i = 1; i < given.size(); ++i) {
      warning(given[i], "\"metrics\" is given more than once; the server reads each in turn, "
                        "the later over the earlier",
              "keep one \"metrics\" member");
    }
    if (!places_.metrics || !config.Metrics) return;  // absent or null: no endpoint
    const ConfPlaces::Metrics& pos = *places_.metrics;
    const MetricsConf& conf = *config.Metrics;

    // In the order of kMetricsMembers; an absent "services" shows every service, as meant.
    static constexpr std::string_view kEffect[] = {
        "the metrics endpoint listens on a port that the system picks, which no scrape "
        "configuration can name",
        "the metrics endpoint listens on every local address",
        "the metrics endpoint shows every service's series",
    };
    static_assert(std::size(kEffect) == kMetricsMembers.size());
    const MemberRule rules[] = {
        {pos.port.at.has_value(), Severity::kProblem, kEffect[0],
         lacks("\"metrics\"", kMetricsMembers[0], kEffect[0]),
         "add \"port\" with the TCP port to serve the counters on (9641 is the usual one)"},
        {pos.ip.at.has_value(), Severity::kProblem, kEffect[1],
         lacks("\"metrics\"", kMetricsMembers[1], kEffect[1]),
         "add \"ip\": \"127.0.0.1\" and scrape the endpoint there"},
        {pos.services.at.has_value(), Severity::kWarning, kEffect[2], "", ""},
    };
    check_members(pos.unread, kMetricsMembers, rules, pos.at);
    if (taken(pos.port)) check_port(*pos.port.at, conf.Port, kMetrics);
    if (taken(pos.ip)) {
      const std::optional<uint32_t> addr = check_ip(*pos.ip.at, conf.IP, kMetrics);
      if (addr && !is_loopback(*addr)) {
        warning(*pos.ip.at,
                "the metrics endpoint listens on " + bound_name(*addr) +
                    ", beyond loopback: anyone who reaches it reads the counters, which show "
                    "who talks how much",
                "write \"127.0.0.1\" and scrape it there, or let a firewall admit only the "
                "Prometheus server");
      }
    }
    if (taken(pos.port)) check_metrics_port_shared(*pos.port.at, conf);
    if (taken(pos.services) && !metrics_services(conf)) {
      problem(*pos.services.at,
              "\"services\" is none of \"all\", \"active\" and \"none\", so the metrics "
              "endpoint shows every service's series, as \"all\" does",
              "write \"all\", \"active\" (services with a node or a stopped worker, and "
              "totals) or \"none\" (totals only)");
    }
  }

  // A TCP and a UDP socket may share a port number, so the endpoint still listens; but a
  // firewall rule or a scrape target meant for the one then meets the other.
  void check_metrics_port_shared(size_t off, const MetricsConf& conf) {
    const auto it = binds_.find(conf.Port);
    if (it == binds_.end()) return;
    const uint32_t addr = bound_address(conf.IP);
    for (const auto& [service_addr, service_element] : it->second) {
      if (service_addr != 0 && addr != 0 && service_addr != addr) continue;
      warning(off,
              "the metrics endpoint listens on TCP port " + std::to_string(conf.Port) + " on " +
                  bound_name(addr) + ", the port that the service at line " +
                  std::to_string(positions_.line_of(service_element)) +
                  " serves over UDP on " + bound_name(service_addr) +
                  ": both bind, but a firewall rule or a scrape target meant for one meets the "
                  "other",
              "give the endpoint a port of its own (9641 is the usual one)");
      return;
    }
  }

  // "reload", "version" and "offload": given once, and "reload" names a trigger. The version
  // is shown in a series, so it must not be a service's key.
  void check_settings(const Config& config) {
    for (size_t m = 0; m < 3; ++m) {
      const std::string_view key = kTopMembers[2 + m];
      const std::vector<size_t>& given = places_.settings()[m]->given;
      for (size_t i = 1; i < given.size(); ++i) {
        warning(given[i],
                "\"" + std::string(key) + "\" is given more than once; the server takes the "
                "later one",
                "keep one");
      }
    }
    if (purpose_ == CheckFor::kReload && !taken(places_.reload.value) &&
        places_.top == json::Kind::kObject) {
      problem(places_.top_at,
              "the file has no \"reload\", so a server started from it ends at the reload "
              "signal (SIGHUP), and every room with it",
              "add \"reload\": \"signal\" and restart the server once to take it up; until "
              "then a changed file needs a restart");
    }
    if (taken(places_.reload.value) && !reload_trigger(config)) {
      problem(*places_.reload.value.at,
              "\"reload\" is neither \"signal\" nor \"watch\", so the server takes it as "
              "\"signal\" and reads no change on disk",
              "write \"signal\" (SIGHUP reads the file again) or \"watch\" (also when the file "
              "changes on disk), or leave the member out");
    }
    if (taken(places_.version.value) && config.Version) {
      for (const RelayConf& service : config.Services) {
        if (service.RelayKey.empty() || service.RelayKey != *config.Version) continue;
        problem(*places_.version.value.at,
                "the version is the key of a service, and the metrics show the version to "
                "whoever reads them",
                "give the file a version that names it (a date, a number), never a key");
        break;
      }
    }
  }

  // "offload": true on a host where the fast path cannot start, or beside packet filter rules
  // that it would pass by.
  void check_offload(const Config& config) {
    if (!config.Offload.value_or(false) || !places_.offload.value.at) return;
    const size_t at = *places_.offload.value.at;
    if (host_.kernel && *host_.kernel < std::make_pair(6, 6)) {
      warning(at,
              "the fast path needs Linux 6.6 or later and this host runs " +
                  std::to_string(host_.kernel->first) + "." +
                  std::to_string(host_.kernel->second) +
                  ", so the server relays every datagram in user space",
              "leave \"offload\" out, or run the server on a newer kernel");
    }
    if (!host_.firewall_rules) return;
    std::map<int64_t, bool> warned;
    for (size_t i = 0; i < places_.services.size(); ++i) {
      const int64_t port = config.Services[i].Port;
      if (port <= 0 || !is_port_number(port) || warned[port] || !taken(places_.services[i].port)) {
        continue;
      }
      for (const std::string& rule : *host_.firewall_rules) {
        if (!rule_names_udp_port(rule, port)) continue;
        warned[port] = true;
        warning(*places_.services[i].port.at,
                "a packet filter rule names UDP port " + std::to_string(port) + " (" +
                    shown(trimmed(rule), 80) +
                    "), but with \"offload\" an admitted pair's datagrams are forwarded below "
                    "netfilter and that rule no longer sees them",
                "judge the pair's traffic elsewhere, or leave \"offload\" out for this host "
                "(the operator's guide lists what the fast path passes by)");
        break;
      }
    }
  }
  static std::string_view trimmed(std::string_view text) {
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
  }

  // What a socket binds for an address text: 0 for every address.
  static uint32_t bound_address(const std::string& text) {
    return effective_bind_ip(parse_bind_ip(text)).value_or(0);
  }
  static std::string bound_name(uint32_t addr) {
    return addr == 0 ? std::string("every local address") : NodeAddr{addr, 0}.ip_text();
  }

  // The bytes that `key` takes in an auth request: a JSON string without its quotation marks.
  static size_t request_bytes(std::string_view key) {
    std::string written;
    json::append_string(key, &written);
    return written.size() - 2;
  }

  void check_key(size_t off, const std::string& key) {
    static const std::string kMend = "set a long random secret (relay-conf gen makes one)";
    if (key.empty()) {
      problem(off, "the key is empty, so the service admits anyone", kMend);
    } else if (key == kPlaceholderKey) {
      problem(off,
              "the key is the example's placeholder, which anyone can read in the "
              "documentation",
              kMend);
    } else if (const size_t written = request_bytes(key); written > kMaxKeyBytes) {
      problem(off,
              "the key takes " + std::to_string(written) +
                  " bytes in an auth request, more than the " + std::to_string(kMaxKeyBytes) +
                  " that fit in one beside the other members (the relay reads at most " +
                  std::to_string(kRequestMax) + " bytes of a request), so no node can present " +
                  "it and the service admits no one",
              "set a key of at most " + std::to_string(kMaxKeyBytes) +
                  " bytes (relay-conf gen makes one)");
    } else if (key.size() < kMinKeyBytes) {
      warning(off,
              "the key is shorter than " + std::to_string(kMinKeyBytes) +
                  " bytes and may be guessed",
              kMend);
    }
  }

  void check_shared(const Config& config) {
    std::unordered_map<std::string_view, size_t> first;  // key -> service index
    for (size_t i = 0; i < places_.services.size(); ++i) {
      const ConfPlaces::Service& pos = places_.services[i];
      const std::string& key = config.Services[i].RelayKey;
      if (!taken(pos.key) || key.empty() || key == kPlaceholderKey) continue;
      auto [it, fresh] = first.emplace(key, i);
      if (fresh) continue;
      const ConfPlaces::Service& other = places_.services[it->second];
      warning(*pos.key.at,
              "this key is also the key of the service at line " +
                  std::to_string(positions_.line_of(other.element)) +
                  ", so a node of either service can take the other over",
              "give each service a key of its own");
    }
  }

  void check_bind_conflict(const ConfPlaces::Service& pos, const RelayConf& conf) {
    if (conf.Port == 0 || !is_port_number(conf.Port)) return;
    const uint32_t addr = bound_address(conf.IP);
    std::vector<std::pair<uint32_t, size_t>>& bound = binds_[conf.Port];
    for (const auto& [other_addr, other_element] : bound) {
      if (other_addr == 0 || addr == 0 || other_addr == addr) {
        problem(*pos.port.at,
                "this service binds port " + std::to_string(conf.Port) + " on " + bound_name(addr) +
                    " and the service at line " +
                    std::to_string(positions_.line_of(other_element)) + " binds it on " +
                    bound_name(other_addr) + ", so only one of the two can serve",
                "give each service its own port, or distinct addresses of this host");
        break;
      }
    }
    bound.emplace_back(addr, pos.element);
  }

  std::string_view bytes_;
  const HostFacts& host_;
  const CheckFor purpose_;
  const TextPositions positions_;  // the line of another service, for a finding
  CheckResult result_;
  ConfPlaces places_;
  bool read_whole_ = false;  // the server reads the file without a fault
  std::map<int64_t, std::vector<std::pair<uint32_t, size_t>>> binds_;
};

}  // namespace

CheckResult check_conf(std::string_view bytes, const HostFacts& host, CheckFor purpose) {
  return Checker(bytes, host, purpose).run();
}

}  // namespace relay_conf
