// The metrics endpoint: GET /metrics in Prometheus's text format, served by prometheus-cpp's HTTP
// server on threads of its own.
//
// Only start-up uses this module, and only when the configuration has a "metrics" member. The
// endpoint reads each service's ServiceCounters when it is scraped and never writes them: the
// workers neither know nor wait for it, whatever an HTTP client does. The services it is given
// must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "relay/pair_offload.hpp"
#include "relay/service_counters.hpp"

// One service as the endpoint shows it: its labels and its worker's counters.
struct MetricsService {
  std::string ip;  // the address text as loaded ("ip" label)
  int64_t port;    // "port" label
  const ServiceCounters* counters;
  // With "offload" configured: what the fast path forwarded for the service, added to the
  // forwarded series and shown in the relay_offload_* series. Null: neither.
  const PairOffload* offload = nullptr;
};

// Which per-service series a scrape carries ("services" of the "metrics" member).
enum class ServiceSeries {
  kAll,     // every service's series, and nothing else per service
  kActive,  // the series of services with an admitted node or a stopped worker, and the totals
  kNone,    // the totals, and relay_service_up of services whose worker has stopped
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
  // Stops serving: closes the listening socket and ends the server's threads, dropping any
  // connection still open. Takes up to the HTTP server's poll interval (2 s), whatever clients
  // hold; start-up therefore ends the process without it (main.cpp).
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // "http://a.b.c.d:port/metrics" (0.0.0.0 for every address), with the port actually bound.
  const std::string& url() const;

  // The text a scrape gets now (tests and benchmarks).
  std::string render() const;

  struct Impl;

 private:
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
