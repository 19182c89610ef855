// AnswerBudget: how many refusals a service sends, so that it cannot be used as a reflector.
//
// A request that fails before its key is accepted (unreadable: result 1; a wrong key or
// command: result 2) costs its sender one byte and draws an answer of 58 or 60 bytes. With a
// spoofed source address, anyone can aim those answers at a third party. So refusals go out
// only while two budgets allow, each a count budget with a burst and a sustained rate (GCRA, one
// time value per bucket, as the log budget keeps its bytes): one per source IPv4 address (the
// port is the sender's to choose, the address is the victim's) and one for the service, which
// holds when a spoofer rotates addresses. A refusal the budgets withhold is not sent, only
// counted. Admissions (result 0), the full room (result 3: the key was right) and every answer
// to an admitted node are never budgeted; nothing here runs for a forwarded datagram.
//
// Memory is bounded: the source buckets are a fixed table per service (kSourceBuckets), indexed
// by a keyed hash of the address, made at the service's first refusal (an idle service keeps
// none). Addresses that share a bucket share its budget; the key, random per service, keeps a
// spoofer from choosing which. Owned by the service's worker alone; time is passed in
// (nanoseconds of a monotonic clock), so unit tests drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "relay/service_counters.hpp"  // WithheldBy

// A burst in answers, then a sustained rate in answers a second (above 0).
struct AnswerRate {
  uint64_t burst;
  uint64_t per_second;
};

// The numbers (docs/operators-guide.md, "The relay as a reflector", says why). A source gets
// 1,000 refusals at once and 250 a second after that: a client with a wrong key retries a few
// times a second at most, and a flood from one address draws at most 1,750 answers in its first
// 3 s and 15 KB/s after. The service sends 2,000 at once and 500 a second over every source.
inline constexpr AnswerRate kSourceAnswerRate{1000, 250};
inline constexpr AnswerRate kServiceAnswerRate{2000, 500};
// A budget that does not run out in practice (2^40 at once): every refusal is sent, for fuzz
// targets that check each answer.
inline constexpr AnswerRate kUnlimitedAnswerRate{uint64_t{1} << 40, uint64_t{1} << 20};
// Source buckets per service: 8 bytes each.
inline constexpr size_t kSourceBuckets = 1024;


class AnswerBudget {
 public:
  AnswerBudget(AnswerRate source = kSourceAnswerRate, AnswerRate service = kServiceAnswerRate);
  // A fixed hash key, for tests that must know which addresses share a bucket.
  AnswerBudget(AnswerRate source, AnswerRate service, uint64_t hash_key);
  ~AnswerBudget();
  AnswerBudget(AnswerBudget&&) noexcept;
  AnswerBudget& operator=(AnswerBudget&&) noexcept;

  // Whether a refusal to source address `ip_be` (network byte order) may go out at `now`;
  // kNone charges both budgets, otherwise neither is charged and the answer is withheld. A
  // source over its own budget never spends the service's, so one flooder cannot use up what
  // the other sources are given.
  WithheldBy take(uint32_t ip_be, int64_t now);

 private:
  // The GCRA rule over a count: `tat` is the moment at which every answer so far would have
  // been paid for at the sustained rate.
  struct Rule {
    explicit Rule(AnswerRate r);
    bool has_room(int64_t tat, int64_t now) const { return tat - now <= tolerance_ns; }
    int64_t after_one(int64_t tat, int64_t now) const {
      return (tat > now ? tat : now) + interval_ns;
    }
    int64_t interval_ns;   // one answer at the sustained rate
    int64_t tolerance_ns;  // the burst, as time
  };

  size_t bucket_of(uint32_t ip_be) const;

  Rule source_;
  Rule service_;
  uint64_t key_;
  int64_t service_tat_;
  std::unique_ptr<int64_t[]> buckets_;  // kSourceBuckets, made at the first refusal
};
