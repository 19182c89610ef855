#include "metrics/metrics_endpoint.hpp"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <exception>
#include <iterator>
#include <string_view>
#include <mutex>
#include <sstream>
#include <utility>

#include "metrics/http_server.hpp"
#include "metrics/process_stats.hpp"
#include "platform/bind_address.hpp"
#include "platform/logger.hpp"
#include "platform/node_addr.hpp"
#include "relay_version.hpp"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type, size_t reserve) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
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

MetricType type_of(CounterSeries::Type t) {
  return t == CounterSeries::Type::kCounter ? MetricType::Counter : MetricType::Gauge;
}

// Every value of kServiceSeries for one service, row after row, each row's samples in label
// order.
constexpr size_t kSamplesPerService = [] {
  size_t n = 0;
  for (const CounterSeries& s : kServiceSeries) n += s.samples;
  return n;
}();
using Reading = std::array<uint64_t, kSamplesPerService>;

// Where `name`'s first sample sits in a Reading.
constexpr size_t sample_of(std::string_view name) {
  size_t at = 0;
  for (const CounterSeries& s : kServiceSeries) {
    if (s.name == name) return at;
    at += s.samples;
  }
  throw "no such series";  // at compile time: fails the build
}
constexpr size_t kNodesAt = sample_of("relay_nodes");
constexpr size_t kUpAt = sample_of("relay_service_up");
constexpr size_t kForwardedAt = sample_of("relay_forwarded_datagrams_total");
constexpr size_t kBytesAt = sample_of("relay_forwarded_bytes_total");
constexpr size_t kSendFailedAt =
    sample_of("relay_dropped_datagrams_total") + static_cast<size_t>(DropReason::kSendFailed);
constexpr size_t kOffloadForwardedAt = sample_of("relay_offload_forwarded_datagrams_total");

Reading read(const MetricsService& s) {
  Reading r{};
  size_t at = 0;
  for (const CounterSeries& row : kServiceSeries) {
    for (size_t i = 0; i < row.samples; ++i) r[at++] = row.read(*s.counters, i);
  }
  if (s.offload != nullptr) {
    // What the fast path forwarded is forwarded; a redirect of its that failed, a failed send.
    const FastPathCounts k = s.offload->kernel_counts();
    r[kForwardedAt] += k.datagrams;
    r[kBytesAt] += k.bytes;
    r[kSendFailedAt] += k.failed;
    r[kOffloadForwardedAt] = k.datagrams;  // removed directions' counts included
  }
  return r;
}

// What the process-wide series read at a scrape.
struct ProcessFacts {
  size_t services = 0;  // services configured
  uint64_t log_unwritten = 0;     // lines the log (standard error) could not take
  uint64_t stdout_unwritten = 0;  // lines standard output could not take
  ProcessStats stats;   // a figure that cannot be read shows as 0
  const ConfigStatus* config = nullptr;
};

// The process-wide series, in the order they are written after the per-service ones.
struct ProcessSeries {
  const char* name;
  const char* help;
  MetricType type;
  double (*value)(const ProcessFacts& f);
  const char* label = nullptr;  // a label of the one sample, with its value
  const char* label_value = nullptr;
  // Only a row whose `shown` holds (none: always) is written; one whose `label_text` is given
  // takes its label's value from the facts. Rows of one name in a row are one family.
  bool (*shown)(const ProcessFacts& f) = nullptr;
  const std::string* (*label_text)(const ProcessFacts& f) = nullptr;
};
bool reloading(const ProcessFacts& f) { return f.config->reloading; }
bool versioned(const ProcessFacts& f) { return f.config->version.has_value(); }
constexpr ProcessSeries kProcessSeries[] = {
    {"relay_services", "Services in the configuration.", MetricType::Gauge,
     [](const ProcessFacts& f) { return static_cast<double>(f.services); }},
    {"relay_build_info", "The server's version; always 1.", MetricType::Gauge,
     [](const ProcessFacts&) { return 1.0; }, "version", RELAY_VERSION},
    {"relay_log_lines_dropped_total",
     "Log lines that could not be written to standard error (its reader gone, a full disk) and "
     "were dropped.",
     MetricType::Counter, [](const ProcessFacts& f) { return static_cast<double>(f.log_unwritten); }},
    {"relay_stdout_lines_dropped_total",
     "Lines that could not be written to standard output and were dropped.", MetricType::Counter,
     [](const ProcessFacts& f) { return static_cast<double>(f.stdout_unwritten); }},
    {"relay_config_reloads_total",
     "Reloads of the configuration file, by result: success (applied), failure (unreadable or "
     "refused; nothing changed).",
     MetricType::Counter,
     [](const ProcessFacts& f) { return static_cast<double>(f.config->reloads_ok); }, "result",
     "success", reloading},
    {"relay_config_reloads_total", "", MetricType::Counter,
     [](const ProcessFacts& f) { return static_cast<double>(f.config->reloads_failed); },
     "result", "failure", reloading},
    {"relay_config_last_reload_successful",
     "1 when the last reload (or the start) applied its file, 0 when it failed.",
     MetricType::Gauge, [](const ProcessFacts& f) { return f.config->last_ok ? 1.0 : 0.0; },
     nullptr, nullptr, reloading},
    {"relay_config_last_reload_success_timestamp_seconds",
     "When a file was last applied (the start or a reload), seconds since the Unix epoch.",
     MetricType::Gauge, [](const ProcessFacts& f) { return f.config->last_ok_time; }, nullptr,
     nullptr, reloading},
    {"relay_config_version_info", "The \"version\" member of the file in force; always 1.",
     MetricType::Gauge, [](const ProcessFacts&) { return 1.0; }, "version", nullptr, versioned,
     [](const ProcessFacts& f) { return &*f.config->version; }},
    {"process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
     MetricType::Counter, [](const ProcessFacts& f) { return f.stats.cpu_seconds; }},
    {"process_resident_memory_bytes", "Resident memory size, in bytes.", MetricType::Gauge,
     [](const ProcessFacts& f) { return f.stats.resident_bytes; }},
    {"process_virtual_memory_bytes", "Virtual memory size, in bytes.", MetricType::Gauge,
     [](const ProcessFacts& f) { return f.stats.virtual_bytes; }},
    {"process_open_fds", "Open file descriptors.", MetricType::Gauge,
     [](const ProcessFacts& f) { return f.stats.open_fds; }},
    {"process_max_fds", "The open-file limit (soft).", MetricType::Gauge,
     [](const ProcessFacts& f) { return f.stats.max_fds; }},
    {"process_threads", "Threads of the process.", MetricType::Gauge,
     [](const ProcessFacts& f) { return static_cast<double>(f.stats.threads); }},
    {"process_start_time_seconds", "Start time since the Unix epoch, in seconds.",
     MetricType::Gauge, [](const ProcessFacts& f) { return f.stats.start_time_seconds; }},
};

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
    bool offload = false;  // some service has the fast path: its series are shown
    for (const MetricsService& s : *services) offload |= s.offload != nullptr;
    Reading sum{};
    for (const MetricsService& s : *services) {
      // Read once: the figures shown for a service and added to the totals are the same.
      const Reading r = read(s);
      if (!all) {
        for (size_t i = 0; i < r.size(); ++i) sum[i] += r[i];
      }
      const bool stopped = r[kUpAt] == 0;
      const bool shown =
          all || (series_ == ServiceSeries::kActive && (r[kNodesAt] > 0 || stopped));
      if (shown) {
        per_service.add(s, r);
      } else if (stopped) {  // kNone: a stopped worker still shows relay_service_up 0
        per_service.add_down(s);
      }
    }
    std::vector<MetricFamily> out;
    out.reserve(2 * std::size(kServiceSeries) + std::size(kProcessSeries) + 1);
    if (!all) append_totals(sum, offload, out);
    per_service.append_to(out, all, offload);
    ProcessFacts facts;
    facts.services = services->size();
    facts.config = config.get();
    facts.log_unwritten = unwritten_lines(Stream::kLog).read();
    facts.stdout_unwritten = unwritten_lines(Stream::kStdout).read();
    static_cast<void>(read_process_stats(&facts.stats));
    append_process(facts, out);
    return out;
  }

 private:
  // The per-service families, in kServiceSeries's order, with room for `n` services.
  struct ServiceFamilies {
    explicit ServiceFamilies(size_t n) {
      for (size_t f = 0; f < std::size(kServiceSeries); ++f) {
        const CounterSeries& s = kServiceSeries[f];
        families[f] = family(std::string(s.name), std::string(s.help), type_of(s.type),
                             n * s.samples);
      }
    }

    void add(const MetricsService& s, const Reading& r) {
      const std::string port = std::to_string(s.port);
      size_t at = 0;
      for (size_t f = 0; f < std::size(kServiceSeries); ++f) {
        const CounterSeries& row = kServiceSeries[f];
        for (size_t i = 0; i < row.samples; ++i) {
          std::vector<ClientMetric::Label> labels = {{"ip", s.ip}, {"port", port}};
          if (!row.label.empty()) {
            labels.push_back({std::string(row.label), std::string(row.label_value(i))});
          }
          add_sample(families[f], std::move(labels), static_cast<double>(r[at++]));
        }
      }
    }

    // A service shown only as stopped: relay_service_up 0 alone.
    void add_down(const MetricsService& s) {
      add_sample(families[kUpFamily], {{"ip", s.ip}, {"port", std::to_string(s.port)}}, 0);
    }

    // Every family when `all`, else those with samples; the fast path's only with `offload`.
    void append_to(std::vector<MetricFamily>& out, bool all, bool offload) {
      for (size_t f = 0; f < families.size(); ++f) {
        if (kServiceSeries[f].offload && !offload) continue;
        if (all || !families[f].metric.empty()) out.push_back(std::move(families[f]));
      }
    }

    static constexpr size_t kUpFamily = [] {
      size_t f = 0;
      while (kServiceSeries[f].name != "relay_service_up") ++f;
      return f;
    }();
    std::array<MetricFamily, std::size(kServiceSeries)> families;
  };

  // The sums over every service of the series that have one, in kServiceSeries's order.
  static void append_totals(const Reading& sum, bool offload, std::vector<MetricFamily>& out) {
    size_t at = 0;
    for (const CounterSeries& s : kServiceSeries) {
      if (s.total_help.empty() || (s.offload && !offload)) {
        at += s.samples;
        continue;
      }
      MetricFamily f = family("relay_all_" + std::string(s.name.substr(std::size("relay_") - 1)),
                              std::string(s.total_help), type_of(s.type), s.samples);
      for (size_t i = 0; i < s.samples; ++i) {
        std::vector<ClientMetric::Label> labels;
        if (!s.label.empty()) labels.push_back({std::string(s.label), std::string(s.label_value(i))});
        add_sample(f, std::move(labels), static_cast<double>(sum[at++]));
      }
      out.push_back(std::move(f));
    }
  }

  static void append_process(const ProcessFacts& facts, std::vector<MetricFamily>& out) {
    const char* last = nullptr;
    for (const ProcessSeries& p : kProcessSeries) {
      if (p.shown != nullptr && !p.shown(facts)) continue;
      if (last == nullptr || std::string_view(last) != p.name) {
        out.push_back(family(p.name, p.help, p.type, 1));
      }
      last = p.name;
      std::vector<ClientMetric::Label> labels;
      if (p.label != nullptr) {
        labels.push_back({p.label, p.label_text != nullptr ? *p.label_text(facts)
                                                           : std::string(p.label_value)});
      }
      add_sample(out.back(), std::move(labels), p.value(facts));
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<MetricsService>> services_;
  std::shared_ptr<const ConfigStatus> config_ = std::make_shared<const ConfigStatus>();
  ServiceSeries series_;
};

}  // namespace

struct MetricsEndpoint::Impl {
  std::string url;
  std::shared_ptr<RelayCollectable> collectable;
  std::unique_ptr<HttpServer> server;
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

std::string render(const MetricsEndpoint& endpoint) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, endpoint.impl_->collectable->Collect());
  return out.str();
}

Error MetricsEndpoint::start(const std::string& ip, int64_t port,
                             std::vector<MetricsService> services,
                             std::unique_ptr<MetricsEndpoint>* out, ServiceSeries series) {
  const std::optional<uint32_t> bind_ip = parse_bind_ip(ip);
  const std::string wanted = bind_address_text(bind_ip, port);
  const std::string context = "listen tcp " + wanted;
  if (!is_port_number(port)) return Error::msg(context + ": invalid port");

  auto impl = std::make_unique<Impl>();
  impl->collectable = std::make_shared<RelayCollectable>(std::move(services), series);
  // The collectable outlives the server: the server is the Impl's last member, so it stops
  // first.
  RelayCollectable* collectable = impl->collectable.get();
  if (Error err = HttpServer::start(
          bind_ip, static_cast<uint16_t>(port), "/metrics",
          [collectable] {
            std::ostringstream text;
            prometheus::TextSerializer().Serialize(text, collectable->Collect());
            return text.str();
          },
          &impl->server);
      !err.ok()) {
    return Error::msg(context + ": " + err.text());
  }
  impl->url = "http://" + bind_address_text(bind_ip.value_or(0), impl->server->port()) + "/metrics";
  out->reset(new MetricsEndpoint(std::move(impl)));
  return Error();
}
