// Reloader: one reload of the configuration file, all or nothing.
//
// The file is read again by the start-up reader and its rules. One that cannot be read or
// decoded, or that lists one (address, port) twice, changes nothing: the services run on as they
// were and one log line says why. Otherwise the running services are compared with the file's
// (reload_plan.hpp) and the plan applied (ServiceSet::apply), and one log line counts what
// happened. "metrics" and "reload" keep what start-up made of them: a change of either is named
// in that line and takes effect at the next start. A reload never ends the process, even one
// that leaves no service. No key is ever written.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "platform/completion_counter.hpp"
#include "platform/logger.hpp"
#include "supervisor/service_set.hpp"

class Reloader {
 public:
  // `started` is the configuration start-up ran with; `path` is read again at each reload.
  Reloader(std::string path, const Config& started, ServiceSet& services,
           CompletionCounter& running, LogSink& log = process_log());

  // The endpoint that shows the services and the reloads' outcome, if any; set before the
  // first reload.
  void set_metrics(MetricsEndpoint* metrics);

  // One reload (the listener's thread; never two at once).
  void reload();

  ConfigStatus status() const;

 private:
  void failed(const std::string& why);

  std::string path_;
  std::optional<MetricsConf> metrics_conf_;  // as started
  std::optional<ReloadTrigger> trigger_;     // as started
  std::optional<std::string> trigger_text_;
  ServiceSet* services_;
  CompletionCounter* running_;
  LogSink* log_;
  MetricsEndpoint* metrics_ = nullptr;
  mutable std::mutex mu_;  // guards status_
  ConfigStatus status_;
};
