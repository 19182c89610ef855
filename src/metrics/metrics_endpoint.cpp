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
#include "relay/bind_address.hpp"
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
class RelayCollectable final : public prometheus::Collectable {
 public:
  explicit RelayCollectable(std::vector<MetricsService> services)
      : services_(std::move(services)) {}

  std::vector<MetricFamily> Collect() const override {
    const size_t n = services_.size();
    MetricFamily fwd = family("relay_forwarded_datagrams_total",
                              "Data datagrams sent on to the other node.", MetricType::Counter, n);
    MetricFamily bytes = family("relay_forwarded_bytes_total",
                                "Bytes of the data datagrams sent on to the other node.",
                                MetricType::Counter, n);
    MetricFamily dropped = family(
        "relay_dropped_datagrams_total",
        "Data datagrams not sent on: no_partner (an admitted node alone), unknown_sender (a "
        "sender not admitted), send_failed (the forward's send failed).",
        MetricType::Counter, n * kDropReasons);
    MetricFamily auth = family("relay_auth_responses_total",
                               "Auth responses sent, by the result code they carry.",
                               MetricType::Counter, n * kAuthResults);
    MetricFamily nodes = family("relay_nodes", "Nodes admitted to the service now (0, 1, 2).",
                                MetricType::Gauge, n);
    MetricFamily up = family("relay_service_up",
                             "1 while the service's worker serves, 0 once it has stopped.",
                             MetricType::Gauge, n);
    for (const MetricsService& s : services_) {
      const ServiceCounters& c = *s.counters;
      const std::string port = std::to_string(s.port);
      auto labels = [&] { return std::vector<ClientMetric::Label>{{"ip", s.ip}, {"port", port}}; };
      auto labels_with = [&](const char* name, const char* value) {
        return std::vector<ClientMetric::Label>{{"ip", s.ip}, {"port", port}, {name, value}};
      };
      add_sample(fwd, labels(), static_cast<double>(c.forwarded_datagrams.read()));
      add_sample(bytes, labels(), static_cast<double>(c.forwarded_bytes.read()));
      for (int r = 0; r < kDropReasons; ++r) {
        add_sample(dropped, labels_with("reason", kReasonLabels[r]),
                   static_cast<double>(c.dropped[r].read()));
      }
      for (int r = 0; r < kAuthResults; ++r) {
        add_sample(auth, labels_with("result", kResultLabels[r]),
                   static_cast<double>(c.auth_responses[r].read()));
      }
      add_sample(nodes, labels(), static_cast<double>(c.nodes.read()));
      add_sample(up, labels(), static_cast<double>(c.up.read()));
    }

    std::vector<MetricFamily> out;
    out.reserve(16);
    for (MetricFamily* f : {&fwd, &bytes, &dropped, &auth, &nodes, &up}) {
      out.push_back(std::move(*f));
    }
    MetricFamily services = family("relay_services", "Services in the configuration.",
                                   MetricType::Gauge, 1);
    add_sample(services, {}, static_cast<double>(n));
    out.push_back(std::move(services));
    MetricFamily build = family("relay_build_info", "The server's version; always 1.",
                                MetricType::Gauge, 1);
    add_sample(build, {{"version", RELAY_VERSION}}, 1);
    out.push_back(std::move(build));
    append_process(out);
    return out;
  }

 private:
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

  std::vector<MetricsService> services_;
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

std::string MetricsEndpoint::render() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, impl_->collectable->Collect());
  return out.str();
}

Error MetricsEndpoint::start(const std::string& ip, int64_t port,
                             std::vector<MetricsService> services,
                             std::unique_ptr<MetricsEndpoint>* out) {
  const std::optional<uint32_t> bind_ip = parse_bind_ip(ip);
  const std::string wanted = bind_address_text(bind_ip, port);
  const std::string context = "listen tcp " + wanted;
  if (port < 0 || port > 65535) return Error::msg(context + ": invalid port");

  auto impl = std::make_unique<Impl>();
  impl->collectable = std::make_shared<RelayCollectable>(std::move(services));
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
