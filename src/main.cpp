// relay-server: relays UDP datagrams between the two nodes admitted to each configured service.
//
// Usage: relay-server CONFIG.json
// Start-up echoes its arguments, loads the configuration, lists the services on standard
// output and runs one worker thread per service; with a "metrics" member, it then opens the
// metrics endpoint. The process ends, with status 0, when every worker has stopped (the
// endpoint does not keep it alive); termination signals keep their default action, and SIGPIPE
// is ignored (a log reader that goes away costs lines, not the process).
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "platform/completion_counter.hpp"
#include "platform/limits.hpp"
#include "platform/logger.hpp"
#include "platform/process_start.hpp"
#include "platform/thread.hpp"
#include "relay/fast_path.hpp"
#include "relay/relay_svr.hpp"

namespace {

// A worker needs little stack: the receive buffer, and admission, whose JSON reading and
// rendering keep their nesting on the heap. A small stack keeps a thousand services cheap.
constexpr size_t kWorkerStackSize = 512 * 1024;

// The services of `config`, listed on standard output, each with its RelaySvr and a worker
// thread; `running` counts the workers that have not stopped, and `workers` holds each started
// thread by its id.
void start_workers(CompletionCounter& running, std::vector<std::unique_ptr<RelaySvr>>* services,
                   std::unordered_map<Thread::Id, Thread>* workers, FastPath* fast_path,
                   LogSink& log) {
  write_stdout("Services:\n");
  services->reserve(config.Services.size());
  workers->reserve(config.Services.size());
  int64_t index = 0;
  for (const RelayConf& conf : config.Services) {
    // The key stays out of the listing: standard output is often collected by others.
    write_stdout(conf.IP + " " + std::to_string(conf.Port) + "\n");
    services->push_back(std::make_unique<RelaySvr>(index, conf.RelayKey, conf.IP, conf.Port));
    RelaySvr* svr = services->back().get();
    svr->use_fast_path(fast_path);
    running.raise();
    Thread worker;
    if (Error err =
            Thread::start([svr, &running] { svr->run_worker(running); }, kWorkerStackSize, &worker);
        !err.ok()) {
      // Without its thread the worker can never lower the counter; do it for it, or start-up
      // would wait forever for a worker that does not exist.
      log_line(log, "start relay core process failed:", index, err);
      running.lower();
    } else {
      const Thread::Id id = worker.id();
      workers->emplace(id, std::move(worker));
    }
    ++index;
  }
}

// The metrics endpoint of `metrics_conf` over the services' counters, or none when it cannot
// listen: that is written on standard output and in the log, and the services go on.
std::unique_ptr<MetricsEndpoint> start_metrics(
    const MetricsConf& metrics_conf, const std::vector<std::unique_ptr<RelaySvr>>& services,
    LogSink& log) {
  std::vector<MetricsService> shown;
  shown.reserve(services.size());
  for (const auto& svr : services) {
    shown.push_back({svr->ip, svr->port, &svr->counters()});
    if (config.Offload.value_or(false)) shown.back().offload = &svr->offload();
  }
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

// With "offload": the fast path for every service, or none, with one line that says why; the
// services then relay in user space.
std::unique_ptr<FastPath> start_fast_path(LogSink& log) {
  const Error why = Error::msg("this build has no BPF loader");
  log_line(log, "fast path not started:", why.text() + "; relaying in user space");
  return nullptr;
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

  // Before the workers, which use it, and alive until the process ends.
  std::unique_ptr<FastPath> fast_path;
  if (config.Offload.value_or(false)) fast_path = start_fast_path(log);

  CompletionCounter running;
  std::vector<std::unique_ptr<RelaySvr>> services;
  std::unordered_map<Thread::Id, Thread> workers;
  start_workers(running, &services, &workers, fast_path.get(), log);

  // After the workers, so that no service waits for it; the counters exist from their
  // RelaySvr's creation on.
  std::unique_ptr<MetricsEndpoint> metrics;
  if (config.Metrics) metrics = start_metrics(*config.Metrics, services, log);

  // A worker that stops early (its bind failed) is joined as soon as it has stopped, not at the
  // end of the process, so its stack and memory maps go back to the system at once. The join
  // is safe: lowering the counter is each worker's last act. Every thread is joined before the
  // process ends, so no worker outlives main.
  std::vector<Thread::Id> stopped;
  while (running.wait_stopped(&stopped)) {
    for (Thread::Id id : stopped) workers.erase(id);  // joins; an id not found is start-up's own
  }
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
