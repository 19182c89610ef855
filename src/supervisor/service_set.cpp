#include "supervisor/service_set.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "platform/bind_address.hpp"
#include "platform/error.hpp"
#include "platform/node_addr.hpp"

namespace {

// A worker needs little stack: the receive buffer, and admission, whose JSON reading and
// rendering keep their nesting on the heap. A small stack keeps a thousand services cheap.
constexpr size_t kWorkerStackSize = 512 * 1024;

}  // namespace

ServiceSet::ServiceSet(FastPath* fast_path, bool show_offload, LogSink& log)
    : fast_path_(fast_path), show_offload_(show_offload), log_(&log) {}

ServiceSet::~ServiceSet() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> hold(mu_);
    entries.swap(entries_);
  }
  for (Entry& e : entries) e.svr->request_stop();
  // Each Thread joins as it goes.
}

ServiceSet::Entry ServiceSet::launch(int64_t index, const RelayConf& conf,
                                     CompletionCounter& running) {
  Entry e{std::make_shared<RelaySvr>(index, conf.RelayKey, conf.IP, conf.Port, *log_), conf.RelayKey,
          Thread()};
  RelaySvr* svr = e.svr.get();
  svr->use_fast_path(fast_path_);
  running.raise();
  if (Error err = Thread::start([svr, &running] { svr->run_worker(running); }, kWorkerStackSize,
                                &e.thread);
      !err.ok()) {
    // Without its thread the worker can never lower the counter; do it for it, or start-up
    // would wait forever for a worker that does not exist.
    log_line(*log_, "start relay core process failed:", index, err);
    running.lower();
  }
  return e;
}

void ServiceSet::start(const std::vector<RelayConf>& services, CompletionCounter& running) {
  std::lock_guard<std::mutex> hold(mu_);
  write_stdout("Services:\n");
  entries_.reserve(services.size());
  for (const RelayConf& conf : services) {
    // The key stays out of the listing: standard output is often collected by others.
    write_stdout(conf.IP + " " + std::to_string(conf.Port) + "\n");
    entries_.push_back(launch(next_index_++, conf, running));
  }
}

void ServiceSet::reap(const std::vector<Thread::Id>& stopped) {
  std::lock_guard<std::mutex> hold(mu_);
  for (Thread::Id id : stopped) {
    // A thread id can be used again once its thread was joined (a reload joins the workers it
    // stops): only a worker that has stopped is joined here, so the join returns at once.
    for (Entry& e : entries_) {
      if (e.thread.id() == id && e.svr->stopped()) {
        e.thread = Thread();  // joins, and forgets the id, which a later thread may be given
        break;
      }
    }
  }
}

std::vector<RunningService> ServiceSet::running() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<RunningService> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    const bool alive = e.thread.id() != 0 && !e.svr->stopped();
    out.push_back({e.svr->ip, e.svr->port, e.key, alive});
  }
  return out;
}

ReloadCounts ServiceSet::apply(const ReloadPlan& plan, const std::vector<RelayConf>& wanted,
                               CompletionCounter& running) {
  ReloadCounts counts{plan.added.size(), plan.removed.size(), plan.rekeyed.size(),
                      plan.unchanged.size(), plan.retried.size()};
  // First the services that go (and the stopped ones to start again): woken, then joined
  // outside the lock, so that every socket they held is closed before anything binds.
  std::vector<Entry> leaving;
  std::vector<std::pair<const RelaySvr*, size_t>> retry;  // the stopped service, its file position
  {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<bool> gone(entries_.size(), false);
    for (size_t r : plan.removed) gone[r] = true;
    for (const ReloadPlan::Match& m : plan.retried) {
      Entry& e = entries_[m.running];
      e.svr->request_stop();
      retry.emplace_back(e.svr.get(), m.wanted);
      leaving.push_back({e.svr, e.key, std::move(e.thread)});
    }
    for (const ReloadPlan::Match& m : plan.rekeyed) {
      Entry& e = entries_[m.running];
      e.key = wanted[m.wanted].RelayKey;
      e.svr->set_service_key(e.key);
    }
    std::vector<Entry> kept;
    kept.reserve(entries_.size() - plan.removed.size() + plan.added.size());
    for (size_t r = 0; r < entries_.size(); ++r) {
      if (gone[r]) {
        entries_[r].svr->request_stop();
        leaving.push_back(std::move(entries_[r]));
      } else {
        kept.push_back(std::move(entries_[r]));
      }
    }
    entries_.swap(kept);
  }
  for (Entry& e : leaving) e.thread.join();
  leaving.clear();

  // The fast path goes where the services that start now are reached, before they serve.
  if (fast_path_ != nullptr) {
    std::set<uint32_t> addrs;
    for (const ReloadPlan::Match& m : plan.retried) addrs.insert(service_bind_ip(wanted[m.wanted].IP));
    for (size_t w : plan.added) addrs.insert(service_bind_ip(wanted[w].IP));
    for (uint32_t a : addrs) {
      if (Error err = fast_path_->attach_for(a); !err.ok()) {
        log_line(*log_, "fast path not attached for", NodeAddr{a, 0}.ip_text(), err);
      }
    }
  }

  std::lock_guard<std::mutex> hold(mu_);
  // Positions shifted by the removals: a retried service is found by its RelaySvr (one whose
  // thread never started has not even set stopped()).
  for (const auto& [svr, w] : retry) {
    for (Entry& e : entries_) {
      if (e.svr.get() == svr) {
        e = launch(e.svr->index, wanted[w], running);
        break;
      }
    }
  }
  for (size_t w : plan.added) entries_.push_back(launch(next_index_++, wanted[w], running));
  return counts;
}

std::vector<MetricsService> ServiceSet::metrics_view() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<MetricsService> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.push_back({e.svr->ip, e.svr->port, &e.svr->counters(), e.svr});
    if (show_offload_) out.back().offload = &e.svr->offload();
  }
  return out;
}
