// The metrics endpoint: GET /metrics in Prometheus's text format (prometheus-cpp's serializer),
// served by an HTTP server of one thread and one event loop (metrics/http_server.hpp), which
// slow and idle clients cannot hold.
//
// Only start-up and the reload (src/supervisor/) use this module, and only when the
// configuration has a "metrics" member. The endpoint reads each service's ServiceCounters when it
// is scraped and never writes them: the workers neither know nor wait for it, whatever an HTTP
// client does. The services it is given must outlive it, or be kept by their `owner`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/service_series.hpp"
#include "relay/pair_offload.hpp"
#include "relay/service_counters.hpp"

// One service as the endpoint shows it: its labels and its worker's counters.
struct MetricsService {
  std::string ip;  // the address text as loaded ("ip" label)
  int64_t port;    // "port" label
  const ServiceCounters* counters;
  // What keeps `counters` valid while a scrape reads it, when the list can change (a reload
  // that removes the service); empty when the counters outlive the endpoint anyway.
  std::shared_ptr<const void> owner = {};
  // With "offload" configured: what the fast path forwarded for the service (kept valid by `owner`
  // too), added to the
  // forwarded series and shown in the relay_offload_* series. Null: neither.
  const PairOffload* offload = nullptr;
};

// What the endpoint shows of the configuration's reloads ("reload" member) and of the file's
// "version" member.
struct ConfigStatus {
  bool reloading = false;     // relay_config_* series are shown
  uint64_t reloads_ok = 0;    // relay_config_reloads_total{result="success"}
  uint64_t reloads_failed = 0;  // {result="failure"}
  bool last_ok = true;        // relay_config_last_reload_successful
  double last_ok_time = 0;    // relay_config_last_reload_success_timestamp_seconds (the start
                              // counts as the first success)
  std::optional<std::string> version;  // relay_config_version_info{version}; none: not shown
};

class MetricsEndpoint {
 public:
  // Listens on TCP `ip`:`port`, read by a service's rules (platform/bind_address.hpp; no address
  // listens on every local IPv4 address; port 0 takes a free one), and serves from then on.
  // On failure nothing is left running and the error reads "listen tcp ADDRESS: reason".
  // `series` chooses the per-service series, at every scrape anew.
  static Error start(const std::string& ip, int64_t port, std::vector<MetricsService> services,
                     std::unique_ptr<MetricsEndpoint>* out,
                     ServiceSeries series = ServiceSeries::kAll);
  // Stops serving: wakes the server's thread, which closes the listening socket and every
  // connection still open, and joins it; at once, whatever clients hold. Start-up ends the
  // process without it all the same (main.cpp).
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // "http://a.b.c.d:port/metrics" (0.0.0.0 for every address), with the port actually bound.
  const std::string& url() const;

  // Any thread: the services a scrape shows from now on (a reload changed them). A scrape in
  // flight finishes with the list it began with, whose owners it holds.
  void set_services(std::vector<MetricsService> services);
  // Any thread: the configuration's status shown from now on.
  void set_config_status(ConfigStatus status);

  // The text a scrape gets now, for tests (tests/support/metrics_render.hpp).
  friend std::string render(const MetricsEndpoint& endpoint);

  struct Impl;

 private:
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
