// PairOffload: one service's use of the fast path (relay/fast_path.hpp), and its counts.
//
// The worker decides; the fast path only carries out. Whenever admission has decided on a new
// node table, and before the table takes effect and the answer goes out, the worker hands the
// table to follow(): directions that the new table no longer holds (a node switched out, an
// address moved) are removed first, then the pair's two directions are installed when the table
// holds two nodes. remove_all() runs on the worker's way out. Only the worker calls these.
//
// What removed directions forwarded is added to the service's counters (ServiceCounters:
// offload_*) by the worker at the remove; what installed ones forwarded is read from the fast
// path at each scrape. kernel_counts() adds the two so that the sum never goes backwards while a
// remove moves a direction's counts from one to the other: the worker marks a remove in
// offload_changes (odd while under way) and a reader that sees one begin or end meanwhile
// reads again. The worker never waits for a reader.
//
// Datagrams queued in the socket when a pair's directions go in are still forwarded by the
// worker, after newer ones that the fast path forwarded at once: at most the rest of one receive
// batch and the socket's receive queue, once per install (docs/performance.md measures it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/logger.hpp"
#include "platform/node_addr.hpp"
#include "protocol/room.hpp"
#include "relay/fast_path.hpp"
#include "relay/service_counters.hpp"

class PairOffload {
 public:
  // `counters` are the service's; `log` takes a line for an install that failed.
  PairOffload(ServiceCounters& counters, LogSink& log) : counters_(&counters), log_(&log) {}

  // Before the worker starts: the fast path to use (null: none, and everything here does
  // nothing) and the service's address as bound (0.0.0.0 for every address).
  void use(FastPath* fast_path) { fast_path_ = fast_path; }
  void set_service(const NodeAddr& service);
  bool enabled() const { return fast_path_ != nullptr; }

  // The worker, after admission decided on `nodes` and before they take effect: removes the
  // directions installed for a table other than `nodes`, then installs both directions of the
  // pair when `nodes` holds two. An install that fails is logged; that direction stays with the
  // worker.
  void follow(const std::vector<RelayNode>& nodes);
  // The worker, on its way out: removes every installed direction.
  void remove_all();

  // Any thread: what the fast path forwarded for this service, removed directions included.
  FastPathCounts kernel_counts() const;

 private:
  struct Direction {
    NodeAddr from, to;
    friend bool operator==(const Direction&, const Direction&) = default;
  };

  void remove(size_t i);
  NodeAddr service() const;

  ServiceCounters* counters_;
  LogSink* log_;
  FastPath* fast_path_ = nullptr;
  std::atomic<uint64_t> service_{0};  // ip_be << 16 | port_be; read by scrapes
  std::array<Direction, 2> installed_{};  // the worker's alone
  size_t count_ = 0;
};
