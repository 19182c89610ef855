// LogBudget: how much a service may write to the log because of senders that are not admitted.
//
// A datagram from a sender outside the node table that does not lead to an admission (an
// unknown packet, a request that cannot be read, a wrong key or command) costs the log one to
// five lines, and anyone who reaches the port can send them at line rate: 96 MB of log a second
// from one sender with 1,373-byte requests. Those lines are written only while two budgets
// allow: the service's own and the process's, shared by every worker. Each is a byte budget
// with a burst and a sustained rate (GCRA, the token bucket kept as one time value), so that
// a few long lines cost what many short ones do. Lines a budget refuses are neither rendered
// nor written, only counted; once per interval while lines are refused, one line says how many
// were left out and why. Admissions and the lines of senders with the key are never budgeted.
//
// Time is passed in (nanoseconds of a monotonic clock), so unit tests drive it. The budget is
// consulted before the lines are made and charged with their real size afterwards: a datagram
// is written whole while anything is left, and the overdraft it may leave is paid off by the
// datagrams after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/monotonic_clock.hpp"  // the worker's one source of time
#include "relay/service_counters.hpp"  // SuppressReason

// A burst in bytes, then a sustained rate in bytes a second.
struct BudgetRate {
  uint64_t burst_bytes;
  uint64_t bytes_per_second;
};

// What one line costs a budget: its body, the 20-byte date and time before it and its newline.
inline constexpr uint64_t log_line_cost(std::string_view body) { return body.size() + 21; }

// The numbers (docs/operators-guide.md, "Sizing and limits", says why). A service may write
// 128 KiB at once and 40 KiB a second after that: a relay restart costs a service a few
// hundred "unknown packet" lines (16 KB), and the soak test's hostile mix at 400 datagrams a
// second a service about 30 KB a second; a flood is held to about 0.085 MB/s over its first 3 s
// and 0.041 MB/s after. The process may write 1 MiB at once and 256 KiB a second, so that
// 20,000 sprayed services add up to 0.9 GB an hour at most, not 2 GB a second.
inline constexpr BudgetRate kServiceLogBudget{128 * 1024, 40 * 1024};
inline constexpr BudgetRate kProcessLogBudget{1024 * 1024, 256 * 1024};
// How often, at most, a service says what it left out.
inline constexpr int64_t kSuppressSummaryIntervalNs = 10'000'000'000;

// The arithmetic of a byte budget as one time value: `tat` is the moment at which everything
// spent so far would have been paid for at the sustained rate. The budget has room while `tat`
// is less than the burst's worth of time ahead of now. The rate must be above 0.
struct ByteBudgetRule {
  explicit constexpr ByteBudgetRule(BudgetRate r)
      : ns_per_kib(r.bytes_per_second == 0
                       ? 0
                       : 1024 * 1'000'000'000ll / static_cast<int64_t>(r.bytes_per_second)),
        tolerance_ns(static_cast<int64_t>(r.burst_bytes) * ns_per_kib / 1024) {}
  bool has_room(int64_t tat, int64_t now) const { return tat - now < tolerance_ns; }
  int64_t after_spending(int64_t tat, int64_t now, uint64_t bytes) const {
    return (tat > now ? tat : now) + static_cast<int64_t>(bytes) * ns_per_kib / 1024;
  }
  int64_t ns_per_kib;    // the time that 1 KiB costs at the sustained rate
  int64_t tolerance_ns;  // the burst, as time
};

// A byte budget that one thread owns.
class ByteBudget {
 public:
  explicit ByteBudget(BudgetRate r) : rule_(r) {}
  bool has_room(int64_t now) const { return rule_.has_room(tat_, now); }
  void spend(int64_t now, uint64_t bytes) { tat_ = rule_.after_spending(tat_, now, bytes); }

 private:
  ByteBudgetRule rule_;
  int64_t tat_ = INT64_MIN / 2;  // full from the start, whatever the clock reads
};

// A byte budget that every worker shares, without a lock: one atomic time value, read with a
// plain load to decide and advanced with a compare-and-swap to spend. Workers that decide at
// the same moment may each write one datagram's lines beyond it, which the sustained rate then
// pays off. Only the paths of senders that are not admitted touch it, and only while their
// service's own budget has room, so a worker past its own budget never writes its cache line.
class SharedByteBudget {
 public:
  explicit SharedByteBudget(BudgetRate r) : rule_(r) {}
  bool has_room(int64_t now) const {
    return rule_.has_room(tat_.load(std::memory_order_relaxed), now);
  }
  void spend(int64_t now, uint64_t bytes) {
    int64_t tat = tat_.load(std::memory_order_relaxed);
    while (!tat_.compare_exchange_weak(tat, rule_.after_spending(tat, now, bytes),
                                       std::memory_order_relaxed)) {
    }
  }

 private:
  const ByteBudgetRule rule_;
  alignas(64) std::atomic<int64_t> tat_{INT64_MIN / 2};
};

static_assert(std::atomic<int64_t>::is_always_lock_free);

// The process's budget, shared by every worker.
SharedByteBudget& process_log_budget();

// One service's budget over the process's, and what it has left out since it last said so.
class LogBudget {
 public:
  LogBudget(SharedByteBudget& process, BudgetRate service = kServiceLogBudget,
            int64_t summary_interval_ns = kSuppressSummaryIntervalNs)
      : service_(service), process_(&process), interval_ns_(summary_interval_ns) {}

  // Whether the lines of one datagram may be written now. When not, the caller counts them
  // with left_out().
  bool may_write(int64_t now);
  // Charges the lines written after may_write() allowed them.
  void spent(int64_t now, uint64_t bytes);
  // Notes `lines` lines of `why` that were not written.
  void left_out(SuppressReason why, uint64_t lines);

  // The line that says what was left out since the last such line, when one is due: lines were
  // left out, the interval has passed since the last one, and the process's budget has room (it
  // is charged). `ip` and `port` name the service.
  std::optional<std::string> summary(int64_t now, std::string_view ip, int64_t port);
  // When the next summary is due: none while nothing is left out; INT64_MIN when it is due at
  // once (none written yet). The worker waits for datagrams no longer than that, so that the
  // final counts of a flood are written on time even when nothing more arrives.
  std::optional<int64_t> summary_due_at() const;

 private:
  ByteBudget service_;
  SharedByteBudget* process_;
  int64_t interval_ns_;
  std::optional<int64_t> last_summary_;  // none before the first
  std::array<uint64_t, kSuppressReasons> pending_{};
  bool over_service_ = false;  // since the last summary, a budget refused lines
  bool over_process_ = false;
};
