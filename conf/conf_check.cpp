#include "conf_check.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include "config.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/node_addr.hpp"
#include "platform/bind_address.hpp"

namespace relay_conf {

namespace {

// The members of a service, in the order of the arrays below.
enum Member : size_t { kPort, kIp, kKey, kMemberCount };
constexpr std::array<std::string_view, kMemberCount> kMemberKeys = {"port", "ip", "key"};

// Names that people write for a member when they mean it, too far from its key for the edit
// distance to find.
struct Synonym {
  std::string_view name;
  std::string_view key;
};
constexpr Synonym kSynonyms[] = {
    {"addr", "ip"},      {"address", "ip"},   {"host", "ip"},      {"bind", "ip"},
    {"listen", "ip"},    {"ipv4", "ip"},      {"secret", "key"},   {"password", "key"},
    {"passwd", "key"},   {"token", "key"},    {"secret_key", "key"}, {"udp_port", "port"},
    {"listen_port", "port"},
};

// The known name that `name` was probably meant to be, or "".
std::string_view nearest(std::string_view name, const std::string_view* known, size_t n) {
  for (const Synonym& s : kSynonyms) {
    if (edit_distance(name, s.name) == 0) {
      for (size_t i = 0; i < n; ++i) {
        if (known[i] == s.key) return s.key;
      }
    }
  }
  std::string_view best;
  size_t best_d = 3;  // at most two edits, and fewer than the known name's length
  for (size_t i = 0; i < n; ++i) {
    const size_t d = edit_distance(name, known[i]);
    if (d < best_d && d < known[i].size()) {
      best = known[i];
      best_d = d;
    }
  }
  return best;
}

// A text from the file (a member name, an address) as it may be shown: at most 40 bytes, with
// quotes, backslashes and non-printing bytes escaped. Never used for a key.
std::string shown(std::string_view text) {
  std::string out = "\"";
  const size_t limit = 40;
  append_shown(text.substr(0, limit), '"', &out);
  if (text.size() > limit) out += "...";
  out += '"';
  return out;
}

std::string plural(size_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n != 1) out += 's';
  return out;
}

// A syntax error's text says "at offset N"; the finding gives that place as a position
// instead. The offending byte is left out as well: it may be the first byte of a key written
// without its quotes.
Finding syntax_finding(const std::string& text) {
  Finding f;
  std::string what = text;
  static constexpr std::string_view kAt = " at offset ";
  const size_t at = what.find(kAt);
  if (at != std::string::npos) {
    size_t end = at + kAt.size();
    size_t off = 0;
    while (end < what.size() && what[end] >= '0' && what[end] <= '9') {
      off = off * 10 + static_cast<size_t>(what[end] - '0');
      ++end;
    }
    f.offset = off;
    what.erase(at, end - at);
  }
  static constexpr std::string_view kInvalid = "invalid character '";
  if (what.rfind(kInvalid, 0) == 0) {
    const size_t colon = what.find("': expected ", kInvalid.size());
    if (colon != std::string::npos) what.erase(kInvalid.size() - 2, colon + 1 - (kInvalid.size() - 2));
  }
  f.what = "syntax error (the server refuses the file and starts no service): " + what;
  f.mend = "correct the JSON here";
  return f;
}

// Where a service's members were given, following the server's reading rule: a later
// "services" array is read over the earlier one position by position.
struct ServicePos {
  size_t element = 0;
  std::array<std::optional<size_t>, kMemberCount> at;  // where the value that counts stands
  std::array<bool, kMemberCount> bad{};                // of the wrong type
  std::vector<std::pair<size_t, std::string>> unknown;  // members the server passes over
};

class Checker {
 public:
  Checker(std::string_view bytes, const HostFacts& host) : bytes_(bytes), host_(host) {}

  CheckResult run() {
    check_mode();
    json::Document doc;
    if (Error err = json::parse(bytes_, json::ParseOptions{}, &doc); !err.ok()) {
      result_.findings.push_back(syntax_finding(err.text()));
      return finish();
    }
    Config config;
    const Error decoded = decode_relay_conf(bytes_, &config);
    walk(doc);
    if (!decoded.ok() && !mismatch_seen_) {
      // The walk below mirrors the server's reading; should they ever part, the server's word
      // stands.
      problem(0, decoded.text(), "correct the file; the server refuses it and starts no service");
    }
    result_.services = services_.size();
    for (size_t i = 0; i < services_.size(); ++i) {
      const RelayConf* conf = i < config.Services.size() ? &config.Services[i] : nullptr;
      check_service(services_[i], conf);
    }
    check_shared(config);
    return finish();
  }

 private:
  void problem(size_t off, std::string what, std::string mend) {
    result_.findings.push_back({off, Severity::kProblem, std::move(what), std::move(mend)});
  }
  void warning(size_t off, std::string what, std::string mend) {
    result_.findings.push_back({off, Severity::kWarning, std::move(what), std::move(mend)});
  }

  CheckResult finish() {
    std::stable_sort(result_.findings.begin(), result_.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    for (const Finding& f : result_.findings) {
      (f.severity == Severity::kProblem ? result_.problems : result_.warnings)++;
    }
    return std::move(result_);
  }

  void check_mode() {
    if (!host_.file_mode) return;
    const mode_t loose = *host_.file_mode & 066;
    if (loose == 0) return;
    static constexpr char kOct[] = "01234567";
    std::string mode = "0";
    for (int shift = 6; shift >= 0; shift -= 3) mode += kOct[(*host_.file_mode >> shift) & 7];
    problem(0,
            std::string("the file is ") + ((loose & 044) ? "readable" : "writable") +
                " by group or others (mode " + mode + ") and holds the service keys",
            "make it readable by its owner alone: chmod 600");
  }

  void mismatch(size_t off, std::string_view what, json::Kind found, std::string_view expected) {
    mismatch_seen_ = true;
    problem(off,
            std::string(what) + " is " + kind_with_article(found) + ", not " +
                std::string(expected) + ", so the server refuses the file and starts no service",
            "write it as " + std::string(expected));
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

  void walk(const json::Document& doc) {
    const uint32_t root = json::Document::kRoot;
    const json::Node& n = doc.node(root);
    if (n.kind == json::Kind::kNull) {
      problem(n.src_off, "the file holds null, so the server starts no service and exits",
              R"(write an object: {"services": [{"port": ..., "ip": ..., "key": ...}]})");
      return;
    }
    if (n.kind != json::Kind::kObject) {
      mismatch(n.src_off, "the top level", n.kind, "an object");
      return;
    }
    std::optional<size_t> services_at;
    std::vector<std::pair<size_t, std::string>> unknown;
    for (uint32_t c = json::Document::first_child(root); c < n.end; c = doc.next_sibling(c)) {
      const size_t off = doc.node(c).src_off;
      if (!is_services_key(doc.name(c))) {
        unknown.emplace_back(off, std::string(doc.name(c)));
        continue;
      }
      if (services_at) {
        warning(off, "\"services\" is given more than once; the server reads each in turn, "
                     "the later over the earlier",
                "keep one \"services\" array");
      }
      services_at = off;
      walk_services(doc, c);
    }
    static constexpr std::string_view kTop[] = {"services"};
    bool claimed = false;
    for (const auto& [off, name] : unknown) {
      const std::string_view near = nearest(name, kTop, 1);
      if (!near.empty() && !services_at && !claimed) {
        claimed = true;
        problem(off,
                "member " + shown(name) +
                    " is not read (did you mean \"services\"?), so the file has no services: "
                    "the server starts nothing and exits",
                "rename it \"services\"");
      } else {
        unknown_member(off, name, near, "services");
      }
    }
    if (!services_at && !claimed) {
      problem(n.src_off, "no \"services\" member, so the server starts nothing and exits",
              R"(add "services": [{"port": ..., "ip": ..., "key": ...}])");
    } else if (services_at && services_.empty() && !mismatch_seen_) {
      problem(*services_at, "no services, so the server starts nothing and exits",
              "list at least one service");
    }
  }

  void unknown_member(size_t off, const std::string& name, std::string_view near,
                      std::string_view known) {
    if (!near.empty()) {
      warning(off,
              "member " + shown(name) + " is not read (did you mean \"" + std::string(near) +
                  "\"? it is given already)",
              "remove it");
    } else {
      warning(off, "member " + shown(name) + " is not read by the server",
              "remove it (the members here are: " + std::string(known) + ")");
    }
  }

  void walk_services(const json::Document& doc, uint32_t i) {
    const json::Node& n = doc.node(i);
    if (n.kind == json::Kind::kNull) {
      services_.clear();
      return;
    }
    if (n.kind != json::Kind::kArray) {
      mismatch(n.src_off, "\"services\"", n.kind, "an array");
      return;
    }
    services_.resize(n.count);
    size_t pos = 0;
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc.next_sibling(c), ++pos) {
      const json::Node& e = doc.node(c);
      services_[pos].element = e.src_off;
      if (e.kind == json::Kind::kObject) {
        walk_service(doc, c, &services_[pos]);
      } else if (e.kind != json::Kind::kNull) {
        mismatch(e.src_off, "a service", e.kind, "an object");
      }
    }
  }

  void walk_service(const json::Document& doc, uint32_t i, ServicePos* pos) {
    const json::Node& n = doc.node(i);
    std::array<bool, kMemberCount> seen{};
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc.next_sibling(c)) {
      const json::Node& v = doc.node(c);
      const std::string_view key = service_member_key(doc.name(c));
      if (key.empty()) {
        pos->unknown.emplace_back(v.src_off, std::string(doc.name(c)));
        continue;
      }
      const auto m = static_cast<Member>(
          std::find(kMemberKeys.begin(), kMemberKeys.end(), key) - kMemberKeys.begin());
      if (seen[m]) {
        warning(v.src_off,
                "\"" + std::string(key) + "\" is given twice in this service; the server takes "
                "the later one",
                "keep one");
      }
      seen[m] = true;
      if (v.kind == json::Kind::kNull) continue;  // the server passes a null value over
      bool good;
      if (m == kPort) {
        good = v.kind == json::Kind::kNumber && json::integer_literal(doc.text(c)).has_value();
        if (!good) mismatch(v.src_off, "\"port\"", v.kind, "an integer");
      } else {
        good = v.kind == json::Kind::kString;
        if (!good) mismatch(v.src_off, "\"" + std::string(key) + "\"", v.kind, "a string");
      }
      pos->at[m] = v.src_off;
      pos->bad[m] = !good;
    }
  }

  void check_service(const ServicePos& pos, const RelayConf* conf) {
    std::array<bool, kMemberCount> claimed{};
    for (const auto& [off, name] : pos.unknown) {
      const std::string_view near = nearest(name, kMemberKeys.data(), kMemberCount);
      const auto m = static_cast<Member>(
          std::find(kMemberKeys.begin(), kMemberKeys.end(), near) - kMemberKeys.begin());
      if (!near.empty() && !pos.at[m] && !claimed[m]) {
        claimed[m] = true;
        problem(off,
                "member " + shown(name) + " is not read (did you mean \"" + std::string(near) +
                    "\"?), so " + missing_effect(m),
                "rename it \"" + std::string(near) + "\"");
      } else {
        unknown_member(off, name, near, "port, ip, key");
      }
    }
    for (size_t m = 0; m < kMemberCount; ++m) {
      if (!pos.at[m] && !claimed[m]) {
        problem(pos.element,
                "this service has no \"" + std::string(kMemberKeys[m]) + "\", so " +
                    missing_effect(static_cast<Member>(m)),
                missing_mend(static_cast<Member>(m)));
      }
    }
    if (conf == nullptr) return;
    if (pos.at[kPort] && !pos.bad[kPort]) check_port(*pos.at[kPort], conf->Port);
    if (pos.at[kIp] && !pos.bad[kIp]) check_ip(*pos.at[kIp], conf->IP);
    if (pos.at[kKey] && !pos.bad[kKey]) check_key(*pos.at[kKey], conf->RelayKey);
    if (pos.at[kPort] && !pos.bad[kPort]) check_bind_conflict(pos, *conf);
  }

  static std::string missing_effect(Member m) {
    switch (m) {
      case kPort:
        return "the server binds a port that the system picks and no line shows";
      case kIp:
        return "the server binds every local address";
      default:
        return "the service admits anyone";
    }
  }
  static std::string missing_mend(Member m) {
    switch (m) {
      case kPort:
        return "add \"port\" with the UDP port to listen on";
      case kIp:
        return "add \"ip\" with the address of this host to listen on, or \"0.0.0.0\" for every "
               "address";
      default:
        return "add \"key\" with a long random secret (relay-conf gen makes one)";
    }
  }

  void check_port(size_t off, int64_t port) {
    const std::string p = "port " + std::to_string(port);
    if (port == 0) {
      problem(off, p + " lets the system pick a port, which no line shows",
              "give a port from 1 to 65535");
      return;
    }
    if (!is_udp_port(port)) {
      problem(off, p + " is not a UDP port, so the service fails to bind",
              "give a port from 1 to 65535");
      return;
    }
    const int64_t start = host_.unprivileged_port_start;
    if (port < start && !host_.can_bind_privileged) {
      problem(off,
              p + " is below " + std::to_string(start) +
                  " and needs CAP_NET_BIND_SERVICE, which the server lacks here (the systemd "
                  "unit grants none), so the service fails to bind",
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
                  ", so an outgoing socket may hold it when the server starts and the service "
                  "then fails to bind",
              "use a port outside " + range);
    }
  }

  void check_ip(size_t off, const std::string& ip) {
    static const std::string kMend =
        "write one of this host's addresses as four decimal numbers, such as 192.0.2.10, or "
        "\"0.0.0.0\" to mean every address";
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
      problem(off, "ip " + shown(ip) + " " + kind + ", so the server binds every local address",
              kMend);
      return;
    }
    const std::string canonical = NodeAddr{*parsed, 0}.ip_text();
    if (is_multicast(*parsed)) {
      problem(off,
              "ip " + shown(ip) +
                  " is a multicast address, so the server binds every local address and joins "
                  "no group",
              kMend);
      return;
    }
    if (ip.find(':') == std::string::npos && ip != canonical) {
      warning(off, "ip " + shown(ip) + " is read as " + canonical + " (leading zeros are decimal)",
              "write " + canonical);
    }
    if (*parsed == 0 || !host_.is_local) return;
    if (std::optional<bool> local = host_.is_local(*parsed); local && !*local) {
      problem(off, "ip " + canonical + " is not an address of this host, so the service fails "
                   "to bind",
              "give one of this host's addresses (ip -4 address shows them), or \"0.0.0.0\"");
    }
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
    } else if (key.size() < kMinKeyBytes) {
      warning(off,
              "the key is shorter than " + std::to_string(kMinKeyBytes) +
                  " bytes and may be guessed",
              kMend);
    }
  }

  void check_shared(const Config& config) {
    std::unordered_map<std::string_view, size_t> first;  // key -> service index
    for (size_t i = 0; i < services_.size() && i < config.Services.size(); ++i) {
      const ServicePos& pos = services_[i];
      const std::string& key = config.Services[i].RelayKey;
      if (!pos.at[kKey] || pos.bad[kKey] || key.empty() || key == kPlaceholderKey) continue;
      auto [it, fresh] = first.emplace(key, i);
      if (fresh) continue;
      const ServicePos& other = services_[it->second];
      warning(*pos.at[kKey],
              "this key is also the key of the service at line " +
                  std::to_string(position_of(bytes_, other.element).line) +
                  ", so a node of either service can take the other over",
              "give each service a key of its own");
    }
  }

  void check_bind_conflict(const ServicePos& pos, const RelayConf& conf) {
    if (conf.Port == 0 || !is_udp_port(conf.Port)) return;
    // What the socket binds: no address or a multicast one means every address (0).
    std::optional<uint32_t> ip = parse_bind_ip(conf.IP);
    const uint32_t addr = (!ip || is_multicast(*ip)) ? 0 : *ip;
    std::vector<std::pair<uint32_t, size_t>>& bound = binds_[conf.Port];
    for (const auto& [other_addr, other_element] : bound) {
      if (other_addr == 0 || addr == 0 || other_addr == addr) {
        const auto name = [&](uint32_t a) {
          return a == 0 ? std::string("every local address") : NodeAddr{a, 0}.ip_text();
        };
        problem(*pos.at[kPort],
                "this service binds port " + std::to_string(conf.Port) + " on " + name(addr) +
                    " and the service at line " +
                    std::to_string(position_of(bytes_, other_element).line) + " binds it on " +
                    name(other_addr) + ", so only one of the two can serve",
                "give each service its own port, or distinct addresses of this host");
        break;
      }
    }
    bound.emplace_back(addr, pos.element);
  }

  std::string_view bytes_;
  const HostFacts& host_;
  CheckResult result_;
  std::vector<ServicePos> services_;
  std::map<int64_t, std::vector<std::pair<uint32_t, size_t>>> binds_;
  bool mismatch_seen_ = false;
};

}  // namespace

CheckResult check_conf(std::string_view bytes, const HostFacts& host) {
  return Checker(bytes, host).run();
}

size_t edit_distance(std::string_view a, std::string_view b) {
  const auto fold = ascii_lower;
  // Three rows of the table suffice for adjacent transpositions.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TextPos position_of(std::string_view bytes, size_t offset) {
  TextPos p;
  offset = std::min(offset, bytes.size());
  for (size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
      ++p.column;
    }
  }
  return p;
}

std::string render_finding(std::string_view file, std::string_view bytes, const Finding& f) {
  const TextPos p = position_of(bytes, f.offset);
  std::string out(file);
  out += ':' + std::to_string(p.line) + ':' + std::to_string(p.column) + ": ";
  out += f.severity == Severity::kProblem ? "problem: " : "warning: ";
  out += f.what;
  out += "; ";
  out += f.mend;
  return out;
}

std::string render_summary(std::string_view file, const CheckResult& r) {
  return std::string(file) + ": " + plural(r.services, "service") + ", " +
         plural(r.problems, "problem") + ", " + plural(r.warnings, "warning");
}

}  // namespace relay_conf
