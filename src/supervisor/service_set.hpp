// ServiceSet: the running services, each a RelaySvr and its worker thread, in position order.
//
// Start-up fills it (listing each service on standard output); a reload applies a ReloadPlan to
// it; the main thread joins the workers that stopped. One mutex guards the list: start-up, a
// reload, the main thread's joins and the metrics list take it, a worker never does. A RelaySvr
// is shared with the metrics endpoint's list, so a removed service's counters outlive a scrape
// that is reading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "platform/completion_counter.hpp"
#include "platform/logger.hpp"
#include "platform/thread.hpp"
#include "relay/fast_path.hpp"
#include "relay/relay_svr.hpp"
#include "supervisor/reload_plan.hpp"

// What a reload did, for its log line.
struct ReloadCounts {
  size_t added = 0, removed = 0, rekeyed = 0, unchanged = 0, retried = 0;
};

class ServiceSet {
 public:
  // Every service forwards through `fast_path` where it can (none: in user space alone); with
  // `show_offload`, the metrics list carries what it forwarded there.
  explicit ServiceSet(FastPath* fast_path = nullptr, bool show_offload = false,
                      LogSink& log = process_log());
  // Asks every worker still running to stop and joins them all.
  ~ServiceSet();
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;

  // Start-up: "Services:" and one "IP PORT" line per service on standard output, one RelaySvr
  // and one worker thread each, positions 0, 1, ... in file order. `running` is raised for
  // each worker (and lowered again for one whose thread cannot start, with a log line).
  void start(const std::vector<RelayConf>& services, CompletionCounter& running);

  // The main thread: joins the workers among `stopped` (threads that lowered the counter).
  void reap(const std::vector<Thread::Id>& stopped);

  // The running services, by position, for plan_reload.
  std::vector<RunningService> running() const;

  // Applies `plan` (made from running() against `wanted`): stops the removed services' workers
  // and the retried ones' and joins them, so that every socket they held is closed; then gives
  // the re-keyed services their keys; then starts the retried services in their positions and
  // the added ones after every position used so far, each with a worker of its own.
  ReloadCounts apply(const ReloadPlan& plan, const std::vector<RelayConf>& wanted,
                     CompletionCounter& running);

  // The services as the metrics endpoint shows them, each holding its RelaySvr.
  std::vector<MetricsService> metrics_view() const;

 private:
  struct Entry {
    std::shared_ptr<RelaySvr> svr;
    std::string key;  // the key the service runs with (RelaySvr keeps its own copy)
    Thread thread;    // runs nothing when it could not be started
  };
  // Makes the entry for position `index` and starts its worker. Called with mu_ held.
  Entry launch(int64_t index, const RelayConf& conf, CompletionCounter& running);

  FastPath* fast_path_;
  bool show_offload_;
  LogSink* log_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  int64_t next_index_ = 0;  // never used before
};
