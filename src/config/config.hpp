// The configuration file: the relay services that the process runs.
//
// `config` is filled once by init_relay_conf on the main thread before any worker starts, and
// only read afterwards; workers never read it (each RelaySvr carries copies of its values).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/service_series.hpp"

struct RelayConf {
  int64_t Port = 0;      // "port": the UDP port to bind, taken as it comes (no range check here)
  std::string IP;        // "ip": the local IPv4 address text to bind
  std::string RelayKey;  // "key": the service key; never logged or printed
};

// The metrics endpoint's address: the same member names and reading rules as a service's
// "port" and "ip" (no range check here either); and which per-service series it shows.
struct MetricsConf {
  int64_t Port = 0;  // "port"
  std::string IP;    // "ip"
  std::optional<std::string> Services;  // "services" as given; empty when absent or null
};

// What "metrics"."services" of `m` asks for: "all" (also when absent), "active" or "none", read
// exactly and then without regard to case, as member names are; empty for a text that names
// none of them (relay-conf check reports it, the server shows every service, as "all" does).
std::optional<ServiceSeries> metrics_services(const MetricsConf& m);

// The values of "reload": "signal" (SIGHUP reads the file again) or "watch" (also when the
// file changes on disk), read exactly and then without regard to case.
enum class ReloadTrigger { kSignal, kWatch };

struct Config {
  std::vector<RelayConf> Services;     // "services", in file order
  std::optional<MetricsConf> Metrics;  // "metrics"; empty when absent or null
  std::optional<std::string> Reload;   // "reload" as given; empty when absent or null
  std::optional<std::string> Version;  // "version": the operator's name for this file
  std::optional<bool> Offload;         // "offload"; empty when absent or null
};

// What `c` asks of "reload": empty when it is absent, or a text that names neither trigger
// (relay-conf check reports the latter as a problem).
std::optional<ReloadTrigger> reload_trigger(const Config& c);

// The process-wide configuration.
extern Config config;

// The members that the reading selects, by the object they stand in, in the order the manual
// lists them; a name selects a member when it equals the key exactly, else without regard to
// case. Anything else in these objects is passed over. Tools that speak about a file (relay-conf
// check) take the members from here, so they cannot know fewer or more than the server.
inline constexpr std::array<std::string_view, 5> kTopMembers = {"services", "metrics", "reload",
                                                                 "version", "offload"};
inline constexpr std::array<std::string_view, 3> kServiceMembers = {"port", "ip", "key"};
inline constexpr std::array<std::string_view, 3> kMetricsMembers = {"port", "ip", "services"};

// The type that the reading expects of a value; conf_type_name gives the error text's word.
enum class ConfType { kObject, kArray, kInt64, kString, kBool };
std::string_view conf_type_name(ConfType type);

// Where a value of the wrong type stands: the top-level value, an element of "services", or
// the value of a member (named by ConfPlaces::Mismatch::member).
enum class MismatchAt { kTopLevel, kServiceElement, kMember };

// Where the members of a decoded file stand and what the reading made of each, for tools that
// report on a file in the server's own terms (relay-conf check). Offsets are byte offsets into
// the file: of a member's name for a member of an object, of the value for the top level and for
// an element of "services".
struct ConfPlaces {
  // One member that the reading selects ("port", "ip", "key", or "services" in "metrics").
  struct Member {
    std::optional<size_t> at;  // the occurrence whose value counts: the last one not null
    bool mismatch = false;     // that value is of the wrong type and was not taken
  };
  // A top-level member of one value ("reload", "version", "offload"): every occurrence, and the
  // one that counts.
  struct Setting {
    std::vector<size_t> given;  // each member that selects it, in file order
    Member value;
  };
  // A member given again in one object (null or not): the later occurrence is read over the
  // earlier one.
  struct Repeat {
    size_t offset = 0;
    std::string_view member;  // its JSON key: "port", "ip", "key" or "services"
    bool in_metrics = false;  // in "metrics", else in a service
  };
  // A member the server passes over.
  struct Unread {
    size_t offset = 0;
    std::string name;  // as decoded
  };
  // One element of "services", read over position by position as the Config is.
  struct Service {
    size_t element = 0;  // the element that counts (the last array's)
    Member port, ip, key;
    std::vector<Unread> unread;  // of every object read at this position
    // The members in the order of kServiceMembers.
    std::array<const Member*, 3> members() const { return {&port, &ip, &key}; }
  };
  struct Metrics {
    size_t at = 0;  // the "metrics" member that counts
    Member port, ip, services;
    std::vector<Unread> unread;  // "key" among them: it is no member here
    // The members in the order of kMetricsMembers.
    std::array<const Member*, 3> members() const { return {&port, &ip, &services}; }
  };
  // A value of the wrong type.
  struct Mismatch {
    size_t offset = 0;
    json::Kind found = json::Kind::kNull;
    MismatchAt at = MismatchAt::kTopLevel;
    std::string_view member;  // for kMember, its JSON key ("port", "services"...); else ""
    ConfType expected = ConfType::kObject;
    std::string path;         // as the error text gives it: "services[0].port", "(top level)"
  };

  json::SyntaxError syntax;              // a syntax fault; then nothing below is filled
  json::Kind top = json::Kind::kNull;    // the kind of the top-level value
  size_t top_at = 0;                     // and where it begins
  std::vector<size_t> services_members;  // every top-level member that selects "services"
  std::vector<size_t> metrics_members;   // every top-level member that selects "metrics"
  Setting reload, version, offload;
  // The settings in the order of kTopMembers, after "services" and "metrics".
  std::array<const Setting*, 3> settings() const { return {&reload, &version, &offload}; }
  std::vector<Service> services;         // one per Config::Services element
  std::optional<Metrics> metrics;        // present when Config::Metrics is
  std::vector<Unread> unread;            // top-level members the server passes over
  std::vector<Repeat> repeats;           // in file order
  std::vector<Mismatch> mismatches;      // every one, in file order; the first is the error
};

// Decodes a configuration file's bytes into `out` by the file's reading rules. A syntax fault
// leaves `out` untouched; a type mismatch is reported after reading to the end and may leave
// `out` partly filled. The error never quotes a value from the file. `places`, when given,
// learns where each member stands (and the syntax fault as a value).
Error decode_relay_conf(std::string_view bytes, Config* out, ConfPlaces* places = nullptr);

// Reads the configuration file at `path` (as given: a relative path is taken from the working
// directory) and decodes it into the process-wide `config`. On failure the cause has been
// logged ("Error reading file:" or "Error parsing JSON:" and the error) and is returned.
Error init_relay_conf(const std::string& path, LogSink& log = process_log());
