#include "metrics/metrics_endpoint.hpp"

#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <mutex>
#include <sstream>
#include <utility>

#include "metrics/process_stats.hpp"
#include "platform/bind_address.hpp"
#include "platform/node_addr.hpp"
#include "relay_version.hpp"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The label values of "reason" and "result", by DropReason and by result code.
constexpr const char* kReasonLabels[kDropReasons] = {"no_partner", "unknown_sender",
                                                     "send_failed"};
constexpr const char* kResultLabels[kAuthResults] = {"0", "1", "2", "3"};

MetricFamily family(const char* name, const char* help, MetricType type, size_t reserve) {
  MetricFamily f{name, help, type, {}};
  f.metric.reserve(reserve);
  return f;
}

void add_sample(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// Reads every service's counters and the process's figures at scrape time. Called on the HTTP
// server's threads, possibly two at once: it reads and never writes shared state.
//
// With ServiceSeries::kAll the exposition is every service's series. Otherwise the sums over
// every service come first, under names of their own (relay_all_*, so that a sum over the
// per-service names never counts a service twice), and a service's own series follow only
// while it is worth a look: kActive shows a service with an admitted node or a stopped worker,
// kNone only a stopped worker's relay_service_up 0 (the RelayServiceDown alert reads it).
// Families left without samples are not written.
class RelayCollectable final : public prometheus::Collectable {
 public:
  RelayCollectable(std::vector<MetricsService> services, ServiceSeries series)
      : services_(std::make_shared<const std::vector<MetricsService>>(std::move(services))),
        series_(series) {}

  // The lock guards the two pointers only: a scrape takes copies and reads without it, so a
  // reload never waits for a scrape, nor a scrape for a reload's work.
  void set_services(std::vector<MetricsService> services) {
    auto next = std::make_shared<const std::vector<MetricsService>>(std::move(services));
    std::lock_guard<std::mutex> hold(mu_);
    services_.swap(next);  // the old list goes when its last scrape does (outside the lock)
  }
  void set_config_status(ConfigStatus status) {
    auto next = std::make_shared<const ConfigStatus>(std::move(status));
    std::lock_guard<std::mutex> hold(mu_);
    config_.swap(next);
  }

  std::vector<MetricFamily> Collect() const override {
    std::shared_ptr<const std::vector<MetricsService>> services;
    std::shared_ptr<const ConfigStatus> config;
    {
      std::lock_guard<std::mutex> hold(mu_);
      services = services_;
      config = config_;
    }
    const bool all = series_ == ServiceSeries::kAll;
    ServiceFamilies per_service(all ? services->size() : 0);
    Totals sum;
    for (const MetricsService& s : *services) {
      // Read once: the figures shown for a service and added to the totals are the same.
      const Reading r = read(*s.counters);
      if (!all) sum.add(r);
      const bool stopped = r.up == 0;
      const bool shown = all || (series_ == ServiceSeries::kActive && (r.nodes > 0 || stopped));
      if (shown) {
        per_service.add(s, r);
      } else if (stopped) {  // kNone: a stopped worker still shows relay_service_up 0
        per_service.add_down(s);
      }
    }
    std::vector<MetricFamily> out;
    out.reserve(24);
    if (!all) append_totals(sum, out);
    per_service.append_to(out, all);
    append_configuration(services->size(), out);
    append_reloads(*config, out);
    append_process(out);
    return out;
  }

 private:
  // One service's counters, each read once.
  struct Reading {
    uint64_t fwd = 0, bytes = 0, nodes = 0, up = 0;
    uint64_t dropped[kDropReasons] = {};
    uint64_t auth[kAuthResults] = {};
    uint64_t suppressed[kSuppressReasons] = {};
  };

  static Reading read(const ServiceCounters& c) {
    Reading r;
    r.fwd = c.forwarded_datagrams.read();
    r.bytes = c.forwarded_bytes.read();
    for (int i = 0; i < kDropReasons; ++i) r.dropped[i] = c.dropped[i].read();
    for (int i = 0; i < kAuthResults; ++i) r.auth[i] = c.auth_responses[i].read();
    r.nodes = c.nodes.read();
    r.up = c.up.read();
    for (int i = 0; i < kSuppressReasons; ++i) r.suppressed[i] = c.log_lines_suppressed[i].read();
    return r;
  }

  // The per-service families, in the order they are written, with `n` samples reserved for
  // each service.
  struct ServiceFamilies {
    explicit ServiceFamilies(size_t n)
        : fwd(family("relay_forwarded_datagrams_total",
                     "Data datagrams sent on to the other node.", MetricType::Counter, n)),
          bytes(family("relay_forwarded_bytes_total",
                       "Bytes of the data datagrams sent on to the other node.",
                       MetricType::Counter, n)),
          dropped(family(
              "relay_dropped_datagrams_total",
              "Data datagrams not sent on: no_partner (an admitted node alone), unknown_sender "
              "(a sender not admitted), send_failed (the forward's send failed).",
              MetricType::Counter, n * kDropReasons)),
          auth(family("relay_auth_responses_total",
                      "Auth responses sent, by the result code they carry.", MetricType::Counter,
                      n * kAuthResults)),
          nodes(family("relay_nodes", "Nodes admitted to the service now (0, 1, 2).",
                       MetricType::Gauge, n)),
          up(family("relay_service_up",
                    "1 while the service's worker serves, 0 once it has stopped.",
                    MetricType::Gauge, n)),
          suppressed(family("relay_log_lines_suppressed_total",
                            "Log lines about senders not admitted that the log budget left out: "
                            "unknown_sender (unknown packet), parse_failed (unreadable request), "
                            "key_failed (a key or command refused).",
                            MetricType::Counter, n * kSuppressReasons)) {}

    static std::vector<ClientMetric::Label> labels(const MetricsService& s) {
      return {{"ip", s.ip}, {"port", std::to_string(s.port)}};
    }
    static std::vector<ClientMetric::Label> labels(const MetricsService& s, const char* name,
                                                   const char* value) {
      return {{"ip", s.ip}, {"port", std::to_string(s.port)}, {name, value}};
    }

    void add(const MetricsService& s, const Reading& r) {
      add_sample(fwd, labels(s), static_cast<double>(r.fwd));
      add_sample(bytes, labels(s), static_cast<double>(r.bytes));
      for (int i = 0; i < kDropReasons; ++i) {
        add_sample(dropped, labels(s, "reason", kReasonLabels[i]),
                   static_cast<double>(r.dropped[i]));
      }
      for (int i = 0; i < kAuthResults; ++i) {
        add_sample(auth, labels(s, "result", kResultLabels[i]), static_cast<double>(r.auth[i]));
      }
      add_sample(nodes, labels(s), static_cast<double>(r.nodes));
      add_sample(up, labels(s), static_cast<double>(r.up));
      for (int i = 0; i < kSuppressReasons; ++i) {
        add_sample(suppressed, labels(s, "reason", kSuppressReasonLabels[i]),
                   static_cast<double>(r.suppressed[i]));
      }
    }

    // A service shown only as stopped: relay_service_up 0 alone.
    void add_down(const MetricsService& s) { add_sample(up, labels(s), 0); }

    // Every family when `all`, else those with samples.
    void append_to(std::vector<MetricFamily>& out, bool all) {
      for (MetricFamily* f : {&fwd, &bytes, &dropped, &auth, &nodes, &up, &suppressed}) {
        if (all || !f->metric.empty()) out.push_back(std::move(*f));
      }
    }

    MetricFamily fwd, bytes, dropped, auth, nodes, up, suppressed;
  };

  struct Totals {
    uint64_t fwd = 0, bytes = 0, nodes = 0;
    uint64_t dropped[kDropReasons] = {};
    uint64_t auth[kAuthResults] = {};
    uint64_t suppressed[kSuppressReasons] = {};

    void add(const Reading& r) {
      fwd += r.fwd;
      bytes += r.bytes;
      for (int i = 0; i < kDropReasons; ++i) dropped[i] += r.dropped[i];
      for (int i = 0; i < kAuthResults; ++i) auth[i] += r.auth[i];
      nodes += r.nodes;
      for (int i = 0; i < kSuppressReasons; ++i) suppressed[i] += r.suppressed[i];
    }
  };

  // The number of services configured and the server's version.
  static void append_configuration(size_t services, std::vector<MetricFamily>& out) {
    MetricFamily count = family("relay_services", "Services in the configuration.",
                                MetricType::Gauge, 1);
    add_sample(count, {}, static_cast<double>(services));
    out.push_back(std::move(count));
    MetricFamily build = family("relay_build_info", "The server's version; always 1.",
                                MetricType::Gauge, 1);
    add_sample(build, {{"version", RELAY_VERSION}}, 1);
    out.push_back(std::move(build));
  }

  // The reloads' outcome and the file's version, when the configuration asks for them.
  static void append_reloads(const ConfigStatus& c, std::vector<MetricFamily>& out) {
    if (c.reloading) {
      MetricFamily total = family("relay_config_reloads_total",
                                  "Reloads of the configuration file, by result (success: "
                                  "applied; failure: unreadable or refused, nothing changed).",
                                  MetricType::Counter, 2);
      add_sample(total, {{"result", "success"}}, static_cast<double>(c.reloads_ok));
      add_sample(total, {{"result", "failure"}}, static_cast<double>(c.reloads_failed));
      MetricFamily last = family("relay_config_last_reload_successful",
                                 "1 when the last reload (or the start) applied its file, 0 "
                                 "when it failed.",
                                 MetricType::Gauge, 1);
      add_sample(last, {}, c.last_ok ? 1 : 0);
      MetricFamily when = family("relay_config_last_reload_success_timestamp_seconds",
                                 "When a file was last applied (the start or a reload), seconds "
                                 "since the Unix epoch.",
                                 MetricType::Gauge, 1);
      add_sample(when, {}, c.last_ok_time);
      for (MetricFamily* f : {&total, &last, &when}) out.push_back(std::move(*f));
    }
    if (c.version) {
      MetricFamily version = family("relay_config_version_info",
                                    "The \"version\" member of the file in force; always 1.",
                                    MetricType::Gauge, 1);
      add_sample(version, {{"version", *c.version}}, 1);
      out.push_back(std::move(version));
    }
  }

  static void append_totals(const Totals& t, std::vector<MetricFamily>& out) {
    MetricFamily fwd = family("relay_all_forwarded_datagrams_total",
                              "Data datagrams sent on to the other node, over every service.",
                              MetricType::Counter, 1);
    add_sample(fwd, {}, static_cast<double>(t.fwd));
    MetricFamily bytes =
        family("relay_all_forwarded_bytes_total",
               "Bytes of the data datagrams sent on to the other node, over every service.",
               MetricType::Counter, 1);
    add_sample(bytes, {}, static_cast<double>(t.bytes));
    MetricFamily dropped = family("relay_all_dropped_datagrams_total",
                                  "Data datagrams not sent on, over every service, by reason "
                                  "(as relay_dropped_datagrams_total).",
                                  MetricType::Counter, kDropReasons);
    for (int r = 0; r < kDropReasons; ++r) {
      add_sample(dropped, {{"reason", kReasonLabels[r]}}, static_cast<double>(t.dropped[r]));
    }
    MetricFamily auth = family("relay_all_auth_responses_total",
                               "Auth responses sent, over every service, by the result code "
                               "they carry.",
                               MetricType::Counter, kAuthResults);
    for (int r = 0; r < kAuthResults; ++r) {
      add_sample(auth, {{"result", kResultLabels[r]}}, static_cast<double>(t.auth[r]));
    }
    MetricFamily nodes = family("relay_all_nodes", "Nodes admitted now, over every service.",
                                MetricType::Gauge, 1);
    add_sample(nodes, {}, static_cast<double>(t.nodes));
    MetricFamily suppressed = family("relay_all_log_lines_suppressed_total",
                                     "Log lines left out by the log budget, over every service, "
                                     "by reason (as relay_log_lines_suppressed_total).",
                                     MetricType::Counter, kSuppressReasons);
    for (int r = 0; r < kSuppressReasons; ++r) {
      add_sample(suppressed, {{"reason", kSuppressReasonLabels[r]}},
                 static_cast<double>(t.suppressed[r]));
    }
    for (MetricFamily* f : {&fwd, &bytes, &dropped, &auth, &nodes, &suppressed}) {
      out.push_back(std::move(*f));
    }
  }

  static void append_process(std::vector<MetricFamily>& out) {
    ProcessStats p;
    static_cast<void>(read_process_stats(&p));  // a figure that cannot be read shows as 0
    struct {
      const char* name;
      const char* help;
      MetricType type;
      double value;
    } const rows[] = {
        {"process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
         MetricType::Counter, p.cpu_seconds},
        {"process_resident_memory_bytes", "Resident memory size, in bytes.", MetricType::Gauge,
         p.resident_bytes},
        {"process_virtual_memory_bytes", "Virtual memory size, in bytes.", MetricType::Gauge,
         p.virtual_bytes},
        {"process_open_fds", "Open file descriptors.", MetricType::Gauge, p.open_fds},
        {"process_max_fds", "The open-file limit (soft).", MetricType::Gauge, p.max_fds},
        {"process_threads", "Threads of the process.", MetricType::Gauge,
         static_cast<double>(p.threads)},
        {"process_start_time_seconds", "Start time since the Unix epoch, in seconds.",
         MetricType::Gauge, p.start_time_seconds},
    };
    for (const auto& r : rows) {
      MetricFamily f = family(r.name, r.help, r.type, 1);
      add_sample(f, {}, r.value);
      out.push_back(std::move(f));
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<MetricsService>> services_;
  std::shared_ptr<const ConfigStatus> config_ = std::make_shared<const ConfigStatus>();
  ServiceSeries series_;
};

// civetweb reports why it could not listen through its log callback, during the start that
// fails; the start runs on the main thread once, so one slot under a mutex holds it.
std::mutex g_start_mu;
std::string* g_start_message = nullptr;

int keep_start_message(const mg_connection*, const char* message) {
  if (g_start_message != nullptr && g_start_message->empty()) *g_start_message = message;
  return 1;  // handled: civetweb prints nothing itself
}

// civetweb's "cannot bind to 127.0.0.1:9641: 98 (Address already in use)" as the services'
// bind errors read: "bind: Address already in use". Any other text is kept as it is.
std::string reason(const std::string& message) {
  const size_t open = message.rfind('(');
  if (message.rfind("cannot bind", 0) == 0 && open != std::string::npos && message.back() == ')') {
    return "bind: " + message.substr(open + 1, message.size() - open - 2);
  }
  return message;
}

}  // namespace

struct MetricsEndpoint::Impl {
  std::string url;
  std::shared_ptr<RelayCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsEndpoint::~MetricsEndpoint() = default;

const std::string& MetricsEndpoint::url() const { return impl_->url; }

void MetricsEndpoint::set_services(std::vector<MetricsService> services) {
  impl_->collectable->set_services(std::move(services));
}

void MetricsEndpoint::set_config_status(ConfigStatus status) {
  impl_->collectable->set_config_status(std::move(status));
}

std::string MetricsEndpoint::render() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, impl_->collectable->Collect());
  return out.str();
}

Error MetricsEndpoint::start(const std::string& ip, int64_t port,
                             std::vector<MetricsService> services,
                             std::unique_ptr<MetricsEndpoint>* out, ServiceSeries series) {
  const std::optional<uint32_t> bind_ip = parse_bind_ip(ip);
  const std::string wanted = bind_address_text(bind_ip, port);
  const std::string context = "listen tcp " + wanted;
  if (!is_udp_port(port)) return Error::msg(context + ": invalid port");

  auto impl = std::make_unique<Impl>();
  impl->collectable = std::make_shared<RelayCollectable>(std::move(services), series);
  // civetweb reads "a.b.c.d:port" as an IPv4 address and port, a bare port as every IPv4
  // address. Two threads: a scrape and a second client at once; a third waits in civetweb's
  // queue, never a worker. An idle or slow client is cut off after 10 s.
  const std::string listening = bind_ip ? wanted : std::to_string(port);
  const std::vector<std::string> options = {
      "listening_ports", listening, "num_threads", "2", "request_timeout_ms", "10000",
      "enable_keep_alive", "no"};
  CivetCallbacks callbacks;
  callbacks.log_message = keep_start_message;
  std::string message;
  try {
    std::lock_guard<std::mutex> hold(g_start_mu);
    g_start_message = &message;
    try {
      impl->exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
    } catch (...) {
      g_start_message = nullptr;
      throw;
    }
    g_start_message = nullptr;
  } catch (const std::exception& e) {
    // The library's own text says only that the start failed; civetweb's line says why.
    return Error::msg(context + ": " + (message.empty() ? std::string(e.what()) : reason(message)));
  }
  impl->exposer->RegisterCollectable(impl->collectable);
  const std::vector<int> ports = impl->exposer->GetListeningPorts();
  impl->url = "http://" + bind_address_text(bind_ip.value_or(0), ports.empty() ? port : ports.front()) + "/metrics";
  out->reset(new MetricsEndpoint(std::move(impl)));
  return Error();
}
