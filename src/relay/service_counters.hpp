// ServiceCounters: what one service has done, and kServiceSeries, the table of the series the
// metrics endpoint makes of it.
//
// Written by the service's worker alone and read by the endpoint's threads when scraped. Each
// value is a relaxed atomic that only its one writer changes, by a plain load and store (no
// read-modify-write, no lock prefix): on the forwarding path this costs what a plain increment
// costs, and a scrape reads a value that is whole, if not the very latest. The block is aligned
// to a cache line and fills whole lines, so that two services' counters never share one; the
// only line traffic is a scrape reading it.
//
// Adding a series
// - A per-service counter or gauge: a member of ServiceCounters (an OwnedCounter, or a
//   std::array of them by a label), and one row in kServiceSeries: its name, help, type, the
//   label and its values, and how to read it. That row makes both the per-service series and,
//   when the row has a total_help, the sum over every service ("relay_all_" in place of
//   "relay_"), in the row's place in the exposition. A label's values come from an enum whose
//   last member is kCount and a table of its texts, as DropReason and kDropReasonLabels.
// - A process-wide gauge or counter (one sample for the whole process): one row in
//   kProcessSeries (metrics/metrics_endpoint.cpp), reading from ProcessFacts there; a figure
//   that lives elsewhere gets a member of ProcessFacts, filled where Collect() gathers them.
// The exposition's order is the tables' order; tests/metrics checks it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "protocol/auth.hpp"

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

// Kinds of dropped datagram, as relay_dropped_datagrams_total's "reason" label names them
// (kDropReasonLabels, in the enum's order).
enum class DropReason { kNoPartner, kUnknownSender, kSendFailed, kCount };
inline constexpr std::string_view kDropReasonLabels[] = {"no_partner", "unknown_sender",
                                                         "send_failed"};
inline constexpr size_t kDropReasons = static_cast<size_t>(DropReason::kCount);
static_assert(std::size(kDropReasonLabels) == kDropReasons);

// Kinds of log line left out by the log budget (relay/log_budget.hpp), as
// relay_log_lines_suppressed_total's "reason" label names them (kSuppressReasonLabels).
enum class SuppressReason {
  kUnknownSender,  // "unknown packet, abort it"
  kParseFailed,    // "parse relay auth failed"
  kKeyFailed,      // a wrong key or command: the request's lines and "input secret failed: "
  kCount
};
inline constexpr std::string_view kSuppressReasonLabels[] = {"unknown_sender", "parse_failed",
                                                             "key_failed"};
inline constexpr size_t kSuppressReasons = static_cast<size_t>(SuppressReason::kCount);
static_assert(std::size(kSuppressReasonLabels) == kSuppressReasons);

// Whether the answer budget (relay/answer_budget.hpp) lets a refusal go out, or which of its
// budgets withheld it, as relay_auth_responses_withheld_total's "budget" label names them
// (kWithheldLabels, from kSource on).
enum class WithheldBy { kNone, kSource, kService };
inline constexpr std::string_view kWithheldLabels[] = {"source", "service"};
inline constexpr size_t kWithheldBudgets = std::size(kWithheldLabels);

struct alignas(64) ServiceCounters {
  OwnedCounter forwarded_datagrams;
  OwnedCounter forwarded_bytes;
  std::array<OwnedCounter, kDropReasons> dropped;  // by DropReason
  // By result code (kAuthResults); a code outside them is not counted (the server sends none).
  std::array<OwnedCounter, kAuthResultCount> auth_responses;
  OwnedCounter nodes;  // admitted nodes now: 0, 1 or 2
  OwnedCounter up;     // 1 while the worker serves its socket, 0 before and after
  std::array<OwnedCounter, kSuppressReasons> log_lines_suppressed;  // by SuppressReason
  std::array<OwnedCounter, kWithheldBudgets> answers_withheld;  // by kWithheldLabels
  // The fast path's part (relay/pair_offload.hpp): what directions forwarded below the socket
  // up to their remove (what installed ones forwarded is read from the fast path), the
  // directions installed now (0..2), and the removes begun and ended (odd while one is under way).
  OwnedCounter offload_datagrams, offload_bytes, offload_failed;
  OwnedCounter offload_directions;
  OwnedCounter offload_changes;

  void drop(DropReason why, uint64_t n = 1) {
    if (n != 0) dropped[static_cast<size_t>(why)].add(n);
  }
  void suppress(SuppressReason why, uint64_t lines) {
    log_lines_suppressed[static_cast<size_t>(why)].add(lines);
  }
  // `by` is the budget that withheld a refusal: kSource or kService.
  void withhold(WithheldBy by) {
    answers_withheld[static_cast<size_t>(by) - 1].add(1);
  }
};

static_assert(sizeof(ServiceCounters) % 64 == 0);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The "result" label's value for result code `i` of kAuthResults: its decimal text.
inline std::string_view auth_result_label(size_t i) {
  static const std::array<std::string, kAuthResultCount> kLabels = [] {
    std::array<std::string, kAuthResultCount> out;
    for (size_t r = 0; r < out.size(); ++r) out[r] = std::to_string(kAuthResults[r].code);
    return out;
  }();
  return kLabels[i];
}

// One per-service series, and the rule for its total over every service.
struct CounterSeries {
  enum class Type { kCounter, kGauge };

  std::string_view name;        // the per-service name, "relay_..."
  std::string_view help;
  std::string_view total_help;  // the total's help; empty: no total over the services
  Type type;
  std::string_view label;       // the label that tells the samples apart; empty: one sample
  size_t samples;               // samples per service: 1, or one per label value
  std::string_view (*label_value)(size_t i);  // the label's i-th value (when `label`)
  uint64_t (*read)(const ServiceCounters& c, size_t i);  // the i-th sample's value
  // Shown only with "offload" (the fast path's series); the endpoint adds to the value what the
  // fast path counts now (PairOffload::kernel_counts).
  bool offload = false;
};

// Every per-service series, in the order they are written.
inline constexpr CounterSeries kServiceSeries[] = {
    {"relay_forwarded_datagrams_total", "Data datagrams sent on to the other node.",
     "Data datagrams sent on to the other node, over every service.",
     CounterSeries::Type::kCounter, {}, 1, nullptr,
     [](const ServiceCounters& c, size_t) { return c.forwarded_datagrams.read(); }},
    {"relay_forwarded_bytes_total", "Bytes of the data datagrams sent on to the other node.",
     "Bytes of the data datagrams sent on to the other node, over every service.",
     CounterSeries::Type::kCounter, {}, 1, nullptr,
     [](const ServiceCounters& c, size_t) { return c.forwarded_bytes.read(); }},
    {"relay_dropped_datagrams_total",
     "Data datagrams not sent on: no_partner (an admitted node alone), unknown_sender (a sender "
     "not admitted), send_failed (the forward's send failed).",
     "Data datagrams not sent on, over every service, by reason (as "
     "relay_dropped_datagrams_total).",
     CounterSeries::Type::kCounter, "reason", kDropReasons,
     [](size_t i) { return kDropReasonLabels[i]; },
     [](const ServiceCounters& c, size_t i) { return c.dropped[i].read(); }},
    {"relay_auth_responses_total", "Auth responses sent, by the result code they carry.",
     "Auth responses sent, over every service, by the result code they carry.",
     CounterSeries::Type::kCounter, "result", kAuthResultCount, auth_result_label,
     [](const ServiceCounters& c, size_t i) { return c.auth_responses[i].read(); }},
    {"relay_nodes", "Nodes admitted to the service now (0, 1, 2).",
     "Nodes admitted now, over every service.", CounterSeries::Type::kGauge, {}, 1, nullptr,
     [](const ServiceCounters& c, size_t) { return c.nodes.read(); }},
    {"relay_service_up", "1 while the service's worker serves, 0 once it has stopped.", {},
     CounterSeries::Type::kGauge, {}, 1, nullptr,
     [](const ServiceCounters& c, size_t) { return c.up.read(); }},
    {"relay_log_lines_suppressed_total",
     "Log lines about senders not admitted that the log budget left out: unknown_sender "
     "(unknown packet), parse_failed (unreadable request), key_failed (a key or command "
     "refused).",
     "Log lines left out by the log budget, over every service, by reason (as "
     "relay_log_lines_suppressed_total).",
     CounterSeries::Type::kCounter, "reason", kSuppressReasons,
     [](size_t i) { return kSuppressReasonLabels[i]; },
     [](const ServiceCounters& c, size_t i) { return c.log_lines_suppressed[i].read(); }},
    {"relay_auth_responses_withheld_total",
     "Refusals (results 1 and 2) not sent because the answer budget was spent: source (the "
     "request's source address) or service (every source together).",
     "Refusals not sent, over every service, by budget (as "
     "relay_auth_responses_withheld_total).",
     CounterSeries::Type::kCounter, "budget", kWithheldBudgets,
     [](size_t i) { return kWithheldLabels[i]; },
     [](const ServiceCounters& c, size_t i) { return c.answers_withheld[i].read(); }},
    // With "offload" the forwarded series and send_failed include what the fast path did too.
    {"relay_offload_forwarded_datagrams_total",
     "Data datagrams the fast path forwarded below the socket (counted in "
     "relay_forwarded_datagrams_total too).",
     "Data datagrams the fast path forwarded, over every service.",
     CounterSeries::Type::kCounter, {}, 1, nullptr,
     [](const ServiceCounters& c, size_t) { return c.offload_datagrams.read(); }, true},
    {"relay_offload_active", "1 while the fast path forwards the service's pair, else 0.",
     "Services whose pair the fast path forwards now.", CounterSeries::Type::kGauge, {}, 1,
     nullptr,
     [](const ServiceCounters& c, size_t) -> uint64_t {
       return c.offload_directions.read() > 0 ? 1 : 0;
     },
     true},
};
