// relay-server: relays UDP datagrams between the two nodes admitted to each configured service.
//
// Usage: relay-server CONFIG.json
// Start-up echoes its arguments, loads the configuration, lists the services on standard
// output and runs one worker thread per service (src/supervisor/service_set.hpp); with a
// "metrics" member, it then opens the metrics endpoint. The process ends, with status 0, when
// every worker has stopped (the endpoint does not keep it alive); termination signals keep
// their default action, and SIGPIPE is ignored (a log reader that goes away costs lines, not the
// process). With a "reload" member, SIGHUP (and with "watch" a change of the file)
// applies the file again instead (src/supervisor/reloader.hpp), and the process runs until a
// signal ends it.
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "offload/kernel_fast_path.hpp"
#include "platform/bind_address.hpp"
#include "platform/completion_counter.hpp"
#include "platform/limits.hpp"
#include "platform/logger.hpp"
#include "platform/process_start.hpp"
#include "platform/thread.hpp"
#include "relay/fast_path.hpp"
#include "supervisor/reload_listener.hpp"
#include "supervisor/reloader.hpp"
#include "supervisor/service_set.hpp"

namespace {

// The metrics endpoint of `metrics_conf` over the services' counters, or none when it cannot
// listen: that is written on standard output and in the log, and the services go on.
std::unique_ptr<MetricsEndpoint> start_metrics(const MetricsConf& metrics_conf,
                                               std::vector<MetricsService> shown, LogSink& log) {
  // An unknown "services" value hides nothing: every service is shown, as by default.
  const std::optional<ServiceSeries> wanted = metrics_services(metrics_conf);
  if (!wanted) {
    log_line(log, "metrics: \"services\" is none of all, active, none; every service is shown");
  }
  const ServiceSeries series = wanted.value_or(ServiceSeries::kAll);
  std::unique_ptr<MetricsEndpoint> metrics;
  if (Error err = MetricsEndpoint::start(metrics_conf.IP, metrics_conf.Port, std::move(shown),
                                         &metrics, series);
      !err.ok()) {
    write_stdout("metrics: " + err.text() + "\n");
    log_line(log, "metrics endpoint not started: " + err.text());
    return nullptr;
  }
  write_stdout("Metrics: " + metrics->url() + "\n");
  log_line(log, "metrics endpoint on " + metrics->url());
  return metrics;
}

// With "reload": the reloads of `path` from now on, on the listener's thread. Start-up holds
// `running` raised once for them (before the workers start), so the process never ends by its
// workers' stops (a reload may bring services back), only by a signal.
void start_reloading(const std::string& path, CompletionCounter& running, ServiceSet& services,
                     MetricsEndpoint* metrics, LogSink& log, std::unique_ptr<Reloader>* reloader,
                     std::unique_ptr<ReloadListener>* listener) {
  std::optional<ReloadTrigger> trigger = reload_trigger(config);
  if (!trigger) {
    // A file that asks for reloading in words the server does not know still reloads on
    // SIGHUP: the signal must not end every service the operator meant to keep.
    log_line(log, "reload: \"reload\" is none of signal, watch; SIGHUP reloads the file");
    trigger = ReloadTrigger::kSignal;
  }
  *reloader = std::make_unique<Reloader>(path, config, services, running, log);
  (*reloader)->set_metrics(metrics);
  Reloader* r = reloader->get();
  if (Error err = ReloadListener::start(path, *trigger == ReloadTrigger::kWatch,
                                        [r] { r->reload(); }, listener);
      !err.ok()) {
    log_line(log, "reload not started, SIGHUP is ignored:", err);
    running.lower();  // start-up's hold: the process ends with its last worker again
  }
}

// With "offload": the fast path for the configured services' addresses, and a line naming the
// devices it is attached to; or none, with one line that says why, and the services relay in
// user space.
std::unique_ptr<FastPath> start_fast_path(LogSink& log) {
  std::vector<uint32_t> addrs;
  for (const RelayConf& service : config.Services) {
    addrs.push_back(service_bind_ip(service.IP));  // 0: every address, as it binds
  }
  std::unique_ptr<KernelFastPath> fast_path;
  if (Error err = KernelFastPath::open(addrs, &fast_path); !err.ok()) {
    log_line(log, "fast path not started:", err.text() + "; relaying in user space");
    return nullptr;
  }
  std::string devices;
  for (const std::string& d : fast_path->devices()) devices += (devices.empty() ? "" : ", ") + d;
  log_line(log, "fast path on", devices);
  return fast_path;
}

// Start-up and the wait for the workers (main, below, prepares the process around it).
int run_server(int argc, char** argv, const Error& standard, const Error& dumpable) {
  // Without a word on either stream: a process that cannot raise it serves as many services as
  // its limit allows.
  static_cast<void>(raise_open_file_limit());
  LogSink& log = process_log();
  log_line(log, "relay server start...");
  if (!standard.ok()) log_line(log, "standard descriptors:", standard);
  if (!dumpable.ok()) log_line(log, "core dumps stay possible:", dumpable);

  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    write_stdout("Arg " + std::to_string(i) + ": " + argv[i] + "\n");
  }
  if (argc < 2 || argv[1] == nullptr) {
    log_line(log, "please input relay_conf.json complete path");
    return 0;
  }

  if (!init_relay_conf(argv[1], log).ok()) {
    log_line(log, "read relay conf failed , exit relay server");
    return 0;
  }

  // With "reload", SIGHUP is blocked before any thread starts, so that every thread inherits
  // the block and the listener's thread alone takes it. Without, it keeps its default action.
  const bool reloading = config.Reload.has_value();
  if (reloading) {
    if (Error err = block_reload_signal(); !err.ok()) log_line(log, "reload not started:", err);
  }

  // Before the workers, which use it, and alive until the process ends.
  std::unique_ptr<FastPath> fast_path;
  if (config.Offload.value_or(false)) fast_path = start_fast_path(log);

  CompletionCounter running;
  if (reloading) running.raise();  // held for the reloads: see start_reloading
  ServiceSet services(fast_path.get(), config.Offload.value_or(false), log);
  services.start(config.Services, running);

  // After the workers, so that no service waits for it; the counters exist from their
  // RelaySvr's creation on.
  std::unique_ptr<MetricsEndpoint> metrics;
  if (config.Metrics) metrics = start_metrics(*config.Metrics, services.metrics_view(), log);

  std::unique_ptr<Reloader> reloader;
  std::unique_ptr<ReloadListener> listener;  // after the reloader: it calls the reloader
  if (reloading) {
    start_reloading(argv[1], running, services, metrics.get(), log, &reloader, &listener);
  }

  // A worker that stops early (its bind failed) is joined as soon as it has stopped, not at the
  // end of the process, so its stack and memory maps go back to the system at once. The join
  // is safe: lowering the counter is each worker's last act. Every thread is joined before the
  // process ends, so no worker outlives main.
  std::vector<Thread::Id> stopped;
  while (running.wait_stopped(&stopped)) services.reap(stopped);
  log_line(log, "relay server stop...");
  if (metrics) {
    // No HTTP client may hold the process, nor the endpoint's thread keep it: end it now, as
    // it ends without the endpoint.
    // Every line is already written (unbuffered), every worker joined; only the endpoint's
    // threads remain, reading counters that stay valid until the process is gone.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before anything opens a descriptor: no socket may become standard output or the log.
  const Error standard = keep_standard_descriptors();
  ignore_broken_pipes();
  // The process holds every service's key: no core file, no other process of the user, reads it.
  const Error dumpable = forbid_core_dumps();
  try {
    return run_server(argc, argv, standard, dumpable);
  } catch (const std::bad_alloc&) {
    // Start-up ran out of memory (a configuration that does not fit is a reading failure, not
    // this). The line is written from a buffer on the stack; workers may be running, so the
    // process ends at once.
    process_log().write_line("out of memory, exit relay server");
    std::_Exit(1);
  }
}
