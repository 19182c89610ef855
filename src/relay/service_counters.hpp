// ServiceCounters: what one service has done, for the metrics endpoint.
//
// Written by the service's worker alone and read by the endpoint's threads when scraped. Each
// value is a relaxed atomic that only its one writer changes, by a plain load and store (no
// read-modify-write, no lock prefix): on the forwarding path this costs what a plain increment
// costs, and a scrape reads a value that is whole, if not the very latest. The block is aligned
// to a cache line and fills whole lines, so that two services' counters never share one; the
// only line traffic is a scrape reading it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

class OwnedCounter {
 public:
  // Only the owning thread calls add and set.
  void add(uint64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  // Any thread.
  uint64_t read() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Kinds of dropped datagram, as relay_dropped_datagrams_total's "reason" label names them.
enum class DropReason { kNoPartner, kUnknownSender, kSendFailed };
inline constexpr int kDropReasons = 3;
// Kinds of log line left out by the log budget (relay/log_budget.hpp), as
// relay_log_lines_suppressed_total's "reason" label names them (kSuppressReasonLabels).
enum class SuppressReason {
  kUnknownSender,  // "unknown packet, abort it"
  kParseFailed,    // "parse relay auth failed"
  kKeyFailed,      // a wrong key or command: the request's lines and "input secret failed: "
};
inline constexpr int kSuppressReasons = 3;
inline constexpr const char* kSuppressReasonLabels[kSuppressReasons] = {
    "unknown_sender", "parse_failed", "key_failed"};
// Result codes an auth response carries (RELAY_RESULT_*), as relay_auth_responses_total's
// "result" label; a code outside them is not counted (the server sends none).
inline constexpr int kAuthResults = 4;

struct alignas(64) ServiceCounters {
  OwnedCounter forwarded_datagrams;
  OwnedCounter forwarded_bytes;
  std::array<OwnedCounter, kDropReasons> dropped;  // by DropReason
  std::array<OwnedCounter, kAuthResults> auth_responses;  // by result code
  OwnedCounter nodes;  // admitted nodes now: 0, 1 or 2
  OwnedCounter up;     // 1 while the worker serves its socket, 0 before and after
  std::array<OwnedCounter, kSuppressReasons> log_lines_suppressed;  // by SuppressReason
  // The fast path's part (relay/pair_offload.hpp): what directions forwarded below the socket
  // up to their remove (what installed ones forwarded is read from the fast path), the
  // directions installed now (0..2), and the removes begun and ended (odd while one is under way).
  OwnedCounter offload_datagrams, offload_bytes, offload_failed;
  OwnedCounter offload_directions;
  OwnedCounter offload_changes;

  void drop(DropReason why, uint64_t n = 1) {
    if (n != 0) dropped[static_cast<int>(why)].add(n);
  }
  // For tests; the metrics endpoint reads `dropped` as a whole.
  uint64_t dropped_for(DropReason why) const { return dropped[static_cast<int>(why)].read(); }
  void suppress(SuppressReason why, uint64_t lines) {
    log_lines_suppressed[static_cast<int>(why)].add(lines);
  }
  uint64_t suppressed_for(SuppressReason why) const {
    return log_lines_suppressed[static_cast<int>(why)].read();
  }
};

static_assert(sizeof(ServiceCounters) % 64 == 0);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
