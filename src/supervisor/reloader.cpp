/*
 * Rereads the configuration file and either applies it whole or leaves the running services alone.
 * reload() reads, decodes and plans before it touches a service, and a failure in any of these
 * steps goes through failed() and returns. Either outcome updates status_ under mu_, hands a copy
 * to the metrics endpoint if there is one, and then writes one log line.
 */
#include "supervisor/reloader.hpp"

#include <chrono>
#include <utility>

#include "platform/file.hpp"
#include "supervisor/reload_plan.hpp"

namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool same_metrics(const std::optional<MetricsConf>& a, const std::optional<MetricsConf>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both are present or both absent by now, so a alone decides whether b may be dereferenced.
  return !a || (a->Port == b->Port && a->IP == b->IP && a->Services == b->Services);
}

}  // namespace

Reloader::Reloader(std::string path, const Config& started, ServiceSet& services,
                   CompletionCounter& running, LogSink& log)
    : path_(std::move(path)),
      metrics_conf_(started.Metrics),
      trigger_(reload_trigger(started)),
      trigger_text_(started.Reload),
      services_(&services),
      running_(&running),
      log_(&log) {
  status_.reloading = true;
  status_.last_ok_time = unix_now();  // start-up applied the first file
  status_.version = started.Version;
}

void Reloader::set_metrics(MetricsEndpoint* metrics) {
  metrics_ = metrics;
  if (metrics_ != nullptr) metrics_->set_config_status(status());
}

ConfigStatus Reloader::status() const {
  std::lock_guard<std::mutex> hold(mu_);
  return status_;
}

// The series first, then the line: a scrape after the line sees the outcome.
void Reloader::failed(const std::string& why) {
  {
    // The inner scope drops the lock before status() takes it again: std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(mu_);
    ++status_.reloads_failed;
    // last_ok_time and version stay as they were, still describing the last file that was applied.
    status_.last_ok = false;
  }
  if (metrics_ != nullptr) metrics_->set_config_status(status());
  log_line(*log_, "config reload failed, the services run on unchanged:", why);
}

void Reloader::reload() {
  std::string bytes;
  if (Error err = read_file(path_, &bytes); !err.ok()) {
    failed("Error reading file: " + err.text());
    return;
  }
  Config next;
  if (Error err = decode_relay_conf(bytes, &next); !err.ok()) {
    failed("Error parsing JSON: " + err.text());
    return;
  }
  // The plan refers to services by position in this snapshot, so nothing may reorder them before
  // apply().
  const ReloadPlan plan = plan_reload(services_->running(), next.Services);
  if (plan.duplicate) {
    const RelayConf& twice = next.Services[*plan.duplicate];
    // The position counts from 0: a repeat in the file's third entry reads services[2].
    failed("services[" + std::to_string(*plan.duplicate) + "] repeats the address and port " +
           twice.IP + " " + std::to_string(twice.Port) + " of an earlier service");
    return;
  }
  const ReloadCounts n = services_->apply(plan, next.Services, *running_);
  std::string line = "config reloaded: " + std::to_string(n.added) + " added, " +
                     std::to_string(n.removed) + " removed, " + std::to_string(n.rekeyed) +
                     " re-keyed, " + std::to_string(n.unchanged) + " unchanged, " +
                     std::to_string(n.retried) + " retried";
  if (next.Version) line += ", version " + *next.Version;
  // Compared with start-up, not the previous reload, so the note returns at each reload until the
  // file is changed back.
  if (!same_metrics(next.Metrics, metrics_conf_)) {
    line += "; \"metrics\" changed, which takes effect at the next start";
  }
  // Different text that yields the same trigger is not reported.
  if (next.Reload != trigger_text_ && reload_trigger(next) != trigger_) {
    line += "; \"reload\" changed, which takes effect at the next start";
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++status_.reloads_ok;
    status_.last_ok = true;
    status_.last_ok_time = unix_now();
    status_.version = next.Version;
  }
  if (metrics_ != nullptr) {
    // Taken after apply(), so the list holds the services just started.
    metrics_->set_services(services_->metrics_view());
    metrics_->set_config_status(status());
  }
  log_line(*log_, line);
}
