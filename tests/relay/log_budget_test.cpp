// The log budget with driven time: burst, sustained rate, the process's cap over several
// services, the line that says what was left out; then a worker under a flood of junk, unreadable
// and wrong-key requests, in memory, with its clock injected.
#include "relay/log_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "relay/relay_svr.hpp"
#include "relay/scripted_socket.hpp"
#include "support/counter_reads.hpp"
#include "support/memory_sinks.hpp"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// Writes `chunk` bytes every `step` ns from `from` for `count` steps while `budget` allows;
// returns the bytes written.
template <typename Budget>
uint64_t drive(Budget& budget, int64_t from, int64_t step, int count, uint64_t chunk) {
  uint64_t written = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t now = from + i * step;
    if (budget.has_room(now)) {
      budget.spend(now, chunk);
      written += chunk;
    }
  }
  return written;
}

TEST(ByteBudget, BurstThenSustainedRateForOwnedAndSharedAlike) {
  const BudgetRate rate{10'000, 1'000};  // 10 kB at once, then 1 kB/s
  struct Case {
    const char* name;
    int64_t step;
    int count;
    uint64_t chunk;
    uint64_t want_low, want_high;
  } const cases[] = {
      // At one instant: the burst, and one chunk's overdraft at most.
      {"a burst at once", 0, 1000, 100, 10'000, 10'100},
      {"a burst of long lines", 0, 1000, 3000, 12'000, 12'000},
      // 60 s of a flood: the burst and 60 s at the rate, give or take a chunk.
      {"a flood for a minute", 1 * kMs, 60'000, 100, 70'000 - 100, 70'000 + 100},
      // Below the rate nothing is ever refused.
      {"a trickle under the rate", 200 * kMs, 3000, 150, 450'000, 450'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget owned(rate);
    SharedByteBudget shared(rate);
    const uint64_t a = drive(owned, 5 * kSecond, c.step, c.count, c.chunk);
    const uint64_t b = drive(shared, 5 * kSecond, c.step, c.count, c.chunk);
    EXPECT_EQ(a, b);
    EXPECT_GE(a, c.want_low);
    EXPECT_LE(a, c.want_high);
  }
  // A budget refills with time, up to its burst and no further.
  ByteBudget b(rate);
  EXPECT_EQ(drive(b, 0, 0, 1000, 100), 10'000u);
  EXPECT_EQ(drive(b, 3 * kSecond, 0, 1000, 100), 3'000u);
  EXPECT_EQ(drive(b, 1000 * kSecond, 0, 1000, 100), 10'000u);
}

TEST(ByteBudget, SharedBudgetHoldsAcrossThreads) {
  // Time stands still: four threads together write the burst, and each at most one chunk
  // beyond it.
  SharedByteBudget shared({100'000, 1'000});
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { total += drive(shared, 0, 0, 100'000, 10); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(total.load(), 100'000u);
  EXPECT_LE(total.load(), 100'000u + 4 * 10);
}

TEST(LogBudget, ServicesTogetherStayWithinTheProcessBudget) {
  // Ten services, each flooded: alone each could write 10 kB + 1 kB/s; the process allows
  // 20 kB + 5 kB/s over all of them.
  SharedByteBudget process({20'000, 5'000});
  std::vector<LogBudget> services(10, LogBudget(process, {10'000, 1'000}));
  uint64_t written = 0;
  for (int64_t now = 0; now < 60 * kSecond; now += kMs) {
    for (LogBudget& s : services) {
      if (s.may_write(now)) {
        s.spent(now, 50);
        written += 50;
      } else {
        s.left_out(SuppressReason::kUnknownSender, 1);
      }
    }
  }
  EXPECT_GE(written, 20'000u + 60 * 5'000 - 500);
  EXPECT_LE(written, 20'000u + 60 * 5'000 + 500);
}

TEST(LogBudget, SaysWhatWasLeftOutOncePerIntervalWhileLeavingOut) {
  SharedByteBudget process(kProcessLogBudget);
  LogBudget b(process, {1'000, 100}, 10 * kSecond);
  EXPECT_EQ(b.summary(0, "10.0.0.1", 9000), std::nullopt) << "nothing left out";
  int64_t now = 0;
  auto flood = [&](int64_t until, SuppressReason why) {
    for (; now < until; now += kMs) {
      if (b.may_write(now)) {
        b.spent(now, 100);
      } else {
        b.left_out(why, why == SuppressReason::kKeyFailed ? 4 : 1);
      }
    }
  };
  // The burst (ten lines, and an eleventh on what 10 ms paid back), then 39 left out.
  flood(50 * kMs, SuppressReason::kUnknownSender);
  EXPECT_EQ(b.summary(now, "10.0.0.1", 9000),
            "log budget spent (service) at 10.0.0.1:9000 left out 39 lines of senders not "
            "admitted: unknown_sender 39, parse_failed 0, key_failed 0");
  flood(5 * kSecond, SuppressReason::kKeyFailed);
  EXPECT_EQ(b.summary(now, "10.0.0.1", 9000), std::nullopt) << "within the interval";
  flood(10 * kSecond + 50 * kMs, SuppressReason::kParseFailed);
  const std::optional<std::string> second = b.summary(now, "10.0.0.1", 9000);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find(" key_failed "), std::string::npos) << *second;
  EXPECT_NE(second->find(", parse_failed "), std::string::npos) << *second;
  // Quiet after the flood: the budget refills and nothing more is said until lines are left
  // out again.
  EXPECT_TRUE(b.may_write(now + 60 * kSecond));
  EXPECT_EQ(b.summary(now + 60 * kSecond, "10.0.0.1", 9000), std::nullopt);

  // While the process's budget is spent, the line waits for room; nothing is lost.
  SharedByteBudget small({100, 10});
  LogBudget c(small, {100'000, 100'000}, 10 * kSecond);
  ASSERT_TRUE(c.may_write(0));
  c.spent(0, 1000);
  EXPECT_FALSE(c.may_write(0));
  c.left_out(SuppressReason::kUnknownSender, 1);
  EXPECT_EQ(c.summary(0, "10.0.0.1", 9000), std::nullopt);
  const std::optional<std::string> later = c.summary(100 * kSecond, "10.0.0.1", 9000);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later,
            "log budget spent (process) at 10.0.0.1:9000 left out 1 lines of senders not "
            "admitted: unknown_sender 1, parse_failed 0, key_failed 0");
}

// A clock that moves on by `step` each time it is read: the worker reads it once for each
// datagram of a sender that is not admitted.
class SteppingClock final : public MonotonicClock {
 public:
  explicit SteppingClock(int64_t step) : step_(step) {}
  int64_t now_ns() const override { return now_ += step_; }

 private:
  int64_t step_;
  mutable int64_t now_ = 0;
};

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(RelaySvrLogBudget, FloodIsCutDownWhileAnswersCountersAndAdmissionsStayExact) {
  const NodeAddr kA = addr(1, 5000), kB = addr(1, 5001), kC = addr(3, 5000);
  const NodeAddr kFlood = addr(9, 6000);
  auto join = [](std::string_view id, std::string_view key, std::string_view pad = "") {
    return control(R"({"cmd":1,"id":")" + std::string(id) + R"(","key":")" + std::string(key) +
                   R"(","roomid":"r1","type":1,"pad":")" + std::string(pad) + R"("})");
  };
  const std::string wrong_key = join("x", "guess", std::string(1308, 'p'));  // 1,373 bytes
  const std::string fill_failure =  // the wrong key, and an ID that is not a text
      control(R"({"cmd":1,"id":7,"key":"guess","roomid":"r1"})");
  ASSERT_EQ(wrong_key.size(), 1373u);

  // 30 s at 1,000 datagrams a second (the clock moves 1 ms a datagram): junk, unreadable and
  // wrong-key requests in turn, with A admitted first, B in the middle and the pair's data
  // relayed throughout.
  std::vector<Datagram> script = {{kA, join("a", "k")}};
  constexpr int kRounds = 7'500;
  for (int i = 0; i < kRounds; ++i) {
    script.push_back({kFlood, "junk of 25 bytes, no mark"});
    script.push_back({kFlood, control("{not json")});
    script.push_back({kFlood, i % 10 == 0 ? fill_failure : wrong_key});
    script.push_back({kFlood, control("")});
    if (i == kRounds / 2) script.push_back({kB, join("b", "k")});
    if (i > kRounds / 2) script.push_back({kA, "data"});
  }
  script.push_back({kC, join("c", "k")});  // the room is full: always logged

  MemoryLog log;
  SharedByteBudget process(kProcessLogBudget);
  SteppingClock clock(kMs);
  RelaySvr svr(0, "k", "127.0.0.1", 9000, log, process_stdout(), process, clock);
  ScriptedSocket sock(script);
  EXPECT_FALSE(svr.serve(sock).ok());

  // Every control datagram answered or, past the flooder's answer budget, withheld; the keyed
  // ones always answered; every datagram counted.
  const ServiceCounters& n = svr.counters();
  EXPECT_EQ(dropped_for(n, DropReason::kUnknownSender), uint64_t{kRounds});
  const uint64_t withheld = n.answers_withheld[0].read() + n.answers_withheld[1].read();
  EXPECT_EQ(n.auth_responses[1].read() + n.auth_responses[2].read() + withheld,
            uint64_t{3 * kRounds});
  EXPECT_GT(n.answers_withheld[0].read(), 0u) << "750 refusals a second from one source";
  EXPECT_EQ(n.auth_responses[0].read(), 2u);
  EXPECT_EQ(n.auth_responses[3].read(), 1u);
  EXPECT_EQ(n.forwarded_datagrams.read(), uint64_t{kRounds - kRounds / 2 - 1});
  size_t answers = 0;
  for (const Datagram& d : sock.sent) answers += d.addr == kFlood;
  EXPECT_EQ(answers, n.auth_responses[1].read() + n.auth_responses[2].read());
  // Over the script's 30 s: the burst and 250 a second.
  EXPECT_LE(answers, kSourceAnswerRate.burst + 31 * kSourceAnswerRate.per_second);

  // The log: within the budget of 30 s, every line written or counted as left out, every
  // refused request whole or absent, and the admissions there.
  const std::vector<std::string> lines = log.lines();
  uint64_t bytes = 0;
  size_t unknown = 0, parse = 0, key_lines = 0, summaries = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    bytes += log_line_cost(l);
    if (l == "unknown packet, abort it") ++unknown;
    if (l == "parse relay auth failed") ++parse;
    if (starts_with(l, "log budget spent (service) at 127.0.0.1:9000 left out ")) ++summaries;
    if (starts_with(l, "map string: ") && l.find("id:x") != std::string::npos) {
      // A refused request's lines come together, in today's order.
      ASSERT_LT(i + 3, lines.size());
      EXPECT_TRUE(starts_with(lines[i + 1], "a:"));
      EXPECT_EQ(lines[i + 2], "room_id: r1");
      EXPECT_EQ(lines[i + 3], "input secret failed: ");
    }
    if (starts_with(l, "map string: ") || starts_with(l, "a:") || starts_with(l, "room_id:") ||
        l == "input secret failed: " || l == "decode relay auth request into its record failed") {
      ++key_lines;
    }
  }
  const uint64_t allowed = kServiceLogBudget.burst_bytes +
                           kServiceLogBudget.bytes_per_second * (script.size() / 1000 + 1);
  EXPECT_LE(bytes, allowed + 4 * 1500 * 3) << lines.size() << " lines";
  EXPECT_GE(bytes, allowed / 2) << "the budget is written, not left empty";
  // The decoding lines of A, B and C (map, record, room each) are not the flood's.
  const uint64_t admitted_lines = 3 * 3;
  EXPECT_EQ(unknown + suppressed_for(n, SuppressReason::kUnknownSender), uint64_t{kRounds});
  EXPECT_EQ(parse + suppressed_for(n, SuppressReason::kParseFailed), uint64_t{2 * kRounds});
  EXPECT_EQ(key_lines - admitted_lines + suppressed_for(n, SuppressReason::kKeyFailed),
            uint64_t{4 * kRounds + kRounds / 10});
  EXPECT_GT(suppressed_for(n, SuppressReason::kKeyFailed), 0u);
  // Once at the first line left out, then every 10 s while the flood goes on.
  EXPECT_GE(summaries, 3u);
  EXPECT_LE(summaries, 4u);
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("a: {1 ") + id + " r1 1}"),
              lines.end());
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "check secret key success , add  b"), lines.end());
  EXPECT_EQ(lines.back(), "room r1 reached maximum capacity");
}

}  // namespace

namespace {

// A clock that tells what the test sets.
class SetClock final : public MonotonicClock {
 public:
  int64_t now_ns() const override { return now; }
  int64_t now = 0;
};

// A flood that ends with nothing after it: the summary of what it left out is written when due,
// with the final counts, by a wait on the socket that lasts only until then; a service with
// nothing left out never waits with a timeout at all.
TEST(RelaySvrLogBudget, SummaryAfterAFloodIsWrittenWhenDueWithoutAnotherDatagram) {
  const NodeAddr kA = addr(1, 5000), kB = addr(2, 5000), kFlood = addr(9, 6000);
  const auto join = [](std::string_view id) {
    return control(R"({"cmd":1,"id":")" + std::string(id) + R"(","key":"k","roomid":"r1"})");
  };
  for (const int flood : {6000, 0}) {
    SCOPED_TRACE(flood);
    // The flood at one instant (t = 0), with the pair's data after it; then quiet.
    std::vector<Datagram> script = {{kA, join("a")}, {kB, join("b")}};
    for (int i = 0; i < flood; ++i) script.push_back({kFlood, "junk of 25 bytes, no mark"});
    for (int i = 0; i < 10; ++i) script.push_back({kA, "data"});
    MemoryLog log;
    SharedByteBudget process(kProcessLogBudget);
    SetClock clock;
    RelaySvr svr(0, "k", "127.0.0.1", 9000, log, process_stdout(), process, clock);
    ScriptedSocket sock(script);
    sock.quiet_waits = 3;
    sock.pass_time = [&clock](int64_t ns) { clock.now += ns; };
    EXPECT_FALSE(svr.serve(sock).ok());

    uint64_t written = 0, summed = 0, summaries = 0;
    static const std::string kHead = "log budget spent (service) at 127.0.0.1:9000 left out ";
    for (const std::string& l : log.lines()) {
      if (l == "unknown packet, abort it") ++written;
      if (l.rfind(kHead, 0) == 0) {
        ++summaries;
        summed += std::stoull(l.substr(kHead.size()));
      }
    }
    EXPECT_EQ(written + summed, static_cast<uint64_t>(flood)) << "every line written or summed";
    if (flood == 0) {
      EXPECT_TRUE(sock.waits.empty()) << "a service with nothing left out never waits";
      continue;
    }
    EXPECT_EQ(summaries, 2u) << "one at the first line left out, one when due";
    ASSERT_FALSE(sock.waits.empty());
    EXPECT_EQ(sock.waits.back(), kSuppressSummaryIntervalNs)
        << "the quiet's wait lasts until the summary is due, 10 s after the first";
    EXPECT_EQ(sock.quiet_waits, 2) << "one wait in the quiet; after the summary, none";
    EXPECT_EQ(clock.now, kSuppressSummaryIntervalNs);
  }
}

}  // namespace
