// The configuration file: the relay services that the process runs.
//
// `config` is filled once by init_relay_conf on the main thread before any worker starts, and
// only read afterwards; workers never read it (each RelaySvr carries copies of its values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/logger.hpp"

struct RelayConf {
  int64_t Port = 0;      // "port": the UDP port to bind, taken as it comes (no range check here)
  std::string IP;        // "ip": the local IPv4 address text to bind
  std::string RelayKey;  // "key": the service key; never logged or printed
};

struct Config {
  std::vector<RelayConf> Services;  // "services", in file order
};

// The process-wide configuration.
extern Config config;

// Decodes a configuration file's bytes into `out` by the file's reading rules. A syntax fault
// leaves `out` untouched; a type mismatch is reported after reading to the end and may leave
// `out` partly filled. The error never quotes a value from the file.
Error decode_relay_conf(std::string_view bytes, Config* out);

// The file's reading rules for names and ports, for tools that report on a file in the
// server's own terms. The member of a service that `name` selects, by its own JSON key ("port",
// "ip" or "key"), or "" for a member the server passes over:
std::string_view service_member_key(std::string_view name);
// Whether `name` selects the top-level "services" array:
bool is_services_key(std::string_view name);

// Reads the file at `conf` and decodes it into `config`. On failure the cause has been logged
// ("Error reading file:" or "Error parsing JSON:" and the error) and is returned.
Error init_relay_conf(const std::string& conf, LogSink& log = process_log());
