// The answer budget with driven time: a source's burst and rate, the service's cap over rotating
// sources, and a flooder that cannot spend what other sources are given.
#include "relay/answer_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

uint32_t ip(uint32_t n) { return 0x0A000000u + n; }  // 10.x.y.z, byte order does not matter here

// Sends one request every `step_ns` from `source(i)` for `duration_ns` starting at `start`;
// returns how many were allowed, and counts what each budget withheld.
struct Tally {
  uint64_t allowed = 0, by_source = 0, by_service = 0;
};
template <typename Source>
Tally flood(AnswerBudget& b, Source source, int64_t start, int64_t duration_ns, int64_t step_ns) {
  Tally t;
  uint64_t i = 0;
  for (int64_t now = start; now < start + duration_ns; now += step_ns, ++i) {
    switch (b.take(source(i), now)) {
      case WithheldBy::kNone: ++t.allowed; break;
      case WithheldBy::kSource: ++t.by_source; break;
      case WithheldBy::kService: ++t.by_service; break;
    }
  }
  return t;
}

TEST(AnswerBudget, OneSourceGetsItsBurstThenItsRate) {
  struct Case {
    const char* name;
    int64_t step_ns;      // one request every step
    int64_t duration_ns;
    uint64_t allowed;     // burst + rate * duration, or every request when fewer
  } const cases[] = {
      {"100,000 a second for 3 s", 10'000, 3 * kSecond, 1000 + 3 * 250},
      {"1,000 a second for 10 s", kMs, 10 * kSecond, 1000 + 10 * 250},
      {"a retrying client: 5 a second for 60 s", 200 * kMs, 60 * kSecond, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerBudget b;
    const Tally t = flood(b, [](uint64_t) { return ip(1); }, 0, c.duration_ns, c.step_ns);
    EXPECT_NEAR(static_cast<double>(t.allowed), static_cast<double>(c.allowed), 1.0);
    EXPECT_EQ(t.by_service, 0u) << "one source stays within the service's budget";
  }
}

TEST(AnswerBudget, ASpentSourceRecoversAtTheRateAndFullyAfterAPause) {
  AnswerBudget b;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.take(ip(1), 0), WithheldBy::kNone) << i;
  EXPECT_EQ(b.take(ip(1), 0), WithheldBy::kSource);
  EXPECT_EQ(b.take(ip(1), 3 * kMs), WithheldBy::kSource) << "one answer costs 4 ms";
  EXPECT_EQ(b.take(ip(1), 4 * kMs), WithheldBy::kNone);
  EXPECT_EQ(b.take(ip(1), 4 * kMs), WithheldBy::kSource);
  // After 4 s of quiet, the whole burst again.
  const Tally t = flood(b, [](uint64_t) { return ip(1); }, 5 * kSecond, kMs, 100);
  EXPECT_EQ(t.allowed, 1000u);
}

TEST(AnswerBudget, RotatingSourcesAreHeldByTheServiceBudget) {
  // A spoofer with a fresh address for every request, 100,000 a second for 3 s.
  AnswerBudget b;
  const Tally t = flood(b, [](uint64_t i) { return ip(static_cast<uint32_t>(i)); }, 0,
                        3 * kSecond, 10'000);
  EXPECT_NEAR(static_cast<double>(t.allowed), 2000 + 3 * 500, 1.0);
  EXPECT_GT(t.by_service, 290'000u);
}

TEST(AnswerBudget, AFlooderCannotSpendWhatOtherSourcesAreGiven) {
  // Fixed hash key: addresses 1 and 2 must fall into different buckets for this test.
  AnswerBudget b(kSourceAnswerRate, kServiceAnswerRate, 12345);
  const Tally flooder = flood(b, [](uint64_t) { return ip(1); }, 0, kSecond, 1000);
  EXPECT_NEAR(static_cast<double>(flooder.allowed), 1250, 1.0);
  EXPECT_EQ(flooder.by_service, 0u);
  // The service has spent 1,250 of its 2,000 + 500/s; another source still gets its answers.
  const Tally other = flood(b, [](uint64_t) { return ip(2); }, kSecond, 100 * kMs, kMs);
  EXPECT_EQ(other.allowed, 100u);
}

}  // namespace
