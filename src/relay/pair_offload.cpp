#include "relay/pair_offload.hpp"

#include <chrono>
#include <thread>

void PairOffload::set_service(const NodeAddr& service) {
  service_.store(static_cast<uint64_t>(service.ip_be) << 16 | service.port_be,
                 std::memory_order_relaxed);
}

NodeAddr PairOffload::service() const {
  const uint64_t v = service_.load(std::memory_order_relaxed);
  return NodeAddr{static_cast<uint32_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
}

void PairOffload::follow(const std::vector<RelayNode>& nodes) {
  if (fast_path_ == nullptr) return;
  std::array<Direction, 2> wanted{};
  size_t n = 0;
  if (nodes.size() == 2) {
    wanted = {Direction{nodes[0].addr, nodes[1].addr}, Direction{nodes[1].addr, nodes[0].addr}};
    n = 2;
  }
  auto holds = [](const std::array<Direction, 2>& set, size_t count, const Direction& d) {
    for (size_t i = 0; i < count; ++i) {
      if (set[i] == d) return true;
    }
    return false;
  };
  for (size_t i = count_; i-- > 0;) {
    if (!holds(wanted, n, installed_[i])) remove(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (holds(installed_, count_, wanted[i])) continue;
    if (Error err = fast_path_->install(service(), wanted[i].from, wanted[i].to); !err.ok()) {
      log_line(*log_, "fast path not used for", wanted[i].from.text(), "->", wanted[i].to.text(),
               err);
      continue;
    }
    installed_[count_++] = wanted[i];
  }
  counters_->offload_directions.set(count_);
}

void PairOffload::remove_all() {
  if (fast_path_ == nullptr) return;
  while (count_ > 0) remove(count_ - 1);
  counters_->offload_directions.set(0);
}

void PairOffload::remove(size_t i) {
  // Odd while the direction's counts move from the fast path to the service's counters.
  counters_->offload_changes.add(1);
  std::atomic_thread_fence(std::memory_order_release);
  FastPathCounts final;
  fast_path_->remove(service(), installed_[i].from, &final);
  counters_->offload_datagrams.add(final.datagrams);
  counters_->offload_bytes.add(final.bytes);
  counters_->offload_failed.add(final.failed);
  std::atomic_thread_fence(std::memory_order_release);
  counters_->offload_changes.add(1);
  installed_[i] = installed_[count_ - 1];
  --count_;
}

FastPathCounts PairOffload::kernel_counts() const {
  FastPathCounts sum;
  if (fast_path_ == nullptr) return sum;
  // A remove takes one map update and cannot stop half done, so a reader that meets one reads
  // again until none ran meanwhile: yielding at first, then sleeping briefly (the worker may
  // have been preempted in the middle). Only a scrape thread waits here, never the worker.
  for (int attempt = 0;; ++attempt) {
    const uint64_t before = counters_->offload_changes.read();
    std::atomic_thread_fence(std::memory_order_acquire);
    sum = FastPathCounts{counters_->offload_datagrams.read(), counters_->offload_bytes.read(),
                         counters_->offload_failed.read()};
    sum += fast_path_->read(service());
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && counters_->offload_changes.read() == before) break;
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return sum;
}
