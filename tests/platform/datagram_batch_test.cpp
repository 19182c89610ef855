#include "platform/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

NodeAddr at(uint16_t port) { return NodeAddr::from_host(0x7F000001u, port); }

// A send batch of datagrams given as (length, destination port), over one buffer that outlives
// it: a fill byte per datagram, so that a test can tell them apart.
struct Batch {
  explicit Batch(const std::vector<std::pair<size_t, uint16_t>>& datagrams,
                 size_t slots = kBatchSlots)
      : send(slots) {
    for (const auto& [n, port] : datagrams) bytes.emplace_back(n, static_cast<char>('a' + bytes.size() % 26));
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const NodeAddr to = at(datagrams[i].second);
      send.add(bytes[i], &to);
    }
  }
  std::vector<std::string> bytes;
  SendBatch send;
};

// The runs that gso_run_end cuts the whole batch into, as their lengths.
std::vector<size_t> runs(const SendBatch& batch) {
  std::vector<size_t> out;
  for (size_t begin = 0; begin < batch.count();) {
    const size_t end = gso_run_end(batch, begin);
    EXPECT_GT(end, begin);
    out.push_back(end - begin);
    begin = end;
  }
  return out;
}

std::vector<std::pair<size_t, uint16_t>> repeat(size_t count, size_t n, uint16_t port = 9) {
  return std::vector<std::pair<size_t, uint16_t>>(count, {n, port});
}

std::vector<std::pair<size_t, uint16_t>> join(std::vector<std::pair<size_t, uint16_t>> a,
                                              const std::vector<std::pair<size_t, uint16_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GsoRunEnd, RunsKeepToOneSizeOneDestinationAndTheSystemsCaps) {
  // 46 segments of 1,400 bytes (64,400) fit in 65,507 bytes, 47 do not: the byte cap ends the
  // run long before the count cap would.
  const size_t by_bytes = kGsoMaxBytes / 1400;
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint16_t>> datagrams;
    std::vector<size_t> want;
  } cases[] = {
      {"one datagram is a run of one", repeat(1, 1200), {1}},
      {"equal datagrams to one place: one run", repeat(5, 1200), {5}},
      {"64 segments at most", repeat(64 + 3, 100, 9), {64, 3}},
      {"exactly 64 small segments", repeat(64, 1023), {64}},
      {"65,507 bytes at most", repeat(by_bytes + 2, 1400), {by_bytes, 2}},
      {"7 segments of 9,358 bytes: 65,506", repeat(7, 9358), {7}},
      {"7 segments of 9,359 bytes: 65,513, one too many", repeat(7, 9359), {6, 1}},
      {"a longer datagram ends the run", join(repeat(3, 1200), repeat(2, 1300)), {3, 2}},
      {"a shorter last datagram goes alone", join(repeat(3, 1200), repeat(1, 700)), {3, 1}},
      {"another destination ends the run", join(repeat(2, 1200, 9), repeat(2, 1200, 10)), {2, 2}},
      {"an empty datagram is never segmented", join(repeat(2, 0), repeat(2, 10)), {1, 1, 2}},
      {"one datagram of the largest size", repeat(2, kGsoMaxBytes), {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Batch b(c.datagrams, c.datagrams.size());
    EXPECT_EQ(runs(b.send), c.want);
  }
  static_assert(kGsoMaxSegments == 64 && kGsoMaxBytes == 65507);
}

TEST(GsoRunEnd, ADatagramWithoutDestinationRunsOnlyWithOthersWithout) {
  std::string bytes(500, 'x');
  const NodeAddr to = at(9);
  SendBatch batch;
  batch.add(bytes, nullptr);
  batch.add(bytes, nullptr);
  batch.add(bytes, &to);
  batch.add(bytes, nullptr);
  EXPECT_EQ(runs(batch), (std::vector<size_t>{2, 1, 1}));
}

// Calls that answer from a script and record what was asked: "seg B-E" and "many B-E".
class ScriptedCalls final : public BatchSendCalls {
 public:
  std::vector<int> segmented_answers;  // in order; 0 once they run out
  std::vector<int> many_answers;       // in order; all of [begin, end) once they run out
  std::vector<std::string> calls;

  int send_segmented(SendBatch&, size_t begin, size_t end) override {
    calls.push_back("seg " + std::to_string(begin) + "-" + std::to_string(end));
    return take(&segmented_answers, 0);
  }
  int send_many(SendBatch&, size_t begin, size_t end) override {
    calls.push_back("many " + std::to_string(begin) + "-" + std::to_string(end));
    return take(&many_answers, static_cast<int>(end - begin));
  }

 private:
  static int take(std::vector<int>* answers, int otherwise) {
    if (answers->empty()) return otherwise;
    const int a = answers->front();
    answers->erase(answers->begin());
    return a;
  }
};

// The walk over a batch of a plain datagram, a run of three 1,200-byte segments, another plain
// one and a run of two 300-byte segments: what it asks of the system, and what it reports.
TEST(SendBatchThrough, SegmentsRunsSendsTheRestWithSendmmsgAndFollowsEachFailure) {
  const std::vector<std::pair<size_t, uint16_t>> datagrams = {
      {100, 9}, {1200, 9}, {1200, 9}, {1200, 9}, {700, 9}, {300, 10}, {300, 10}};
  const size_t all_bytes = 100 + 3 * 1200 + 700 + 2 * 300;
  struct Case {
    const char* name;
    size_t limit;
    std::vector<int> segmented;
    std::vector<int> many;
    std::vector<std::string> calls;
    size_t limit_after;
    SendOutcome want;
  } cases[] = {
      {"both runs segmented, the single datagrams with sendmmsg",
       kGsoMaxBytes, {}, {}, {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7"}, kGsoMaxBytes,
       {7, all_bytes, 0, 0, 0, 0}},
      {"a limit below a run's segment: that run goes out with sendmmsg",
       1000, {}, {}, {"many 0-5", "seg 5-7"}, 1000, {7, all_bytes, 0, 0, 0, 0}},
      {"no segmenting: one sendmmsg for everything", 0, {}, {}, {"many 0-7"}, 0,
       {7, all_bytes, 0, 0, 0, 0}},
      {"EINVAL for a long segment is the route's: the limit drops below it, nothing is said",
       kGsoMaxBytes, {EINVAL}, {}, {"many 0-1", "seg 1-4", "many 1-5", "seg 5-7"}, 1199,
       {7, all_bytes, 0, 0, 0, 0}},
      {"EINVAL for a segment every route carries: segmenting ends, and the outcome says so",
       kGsoMaxBytes, {0, EINVAL}, {}, {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7", "many 5-7"},
       0, {7, all_bytes, 0, 0, 0, EINVAL}},
      {"EIO: the system cannot segment here", kGsoMaxBytes, {EIO}, {},
       {"many 0-1", "seg 1-4", "many 1-7"}, 0, {7, all_bytes, 0, 0, 0, EIO}},
      {"ENOPROTOOPT likewise", kGsoMaxBytes, {ENOPROTOOPT}, {},
       {"many 0-1", "seg 1-4", "many 1-7"}, 0, {7, all_bytes, 0, 0, 0, ENOPROTOOPT}},
      {"any other refusal loses the run alone", kGsoMaxBytes, {EPERM}, {},
       {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7"}, kGsoMaxBytes,
       {4, all_bytes - 3 * 1200, 3, 1, EPERM, 0}},
      {"sendmmsg: a refused datagram is skipped and the rest sent", 0, {}, {2, -EPERM, 4},
       {"many 0-7", "many 2-7", "many 3-7"}, 0, {6, all_bytes - 1200, 1, 2, EPERM, 0}},
      {"sendmmsg that takes one at a time", 0, {}, {1, 1, 1, 1, 1, 1, 1},
       {"many 0-7", "many 1-7", "many 2-7", "many 3-7", "many 4-7", "many 5-7", "many 6-7"}, 0,
       {7, all_bytes, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(datagrams);
    ScriptedCalls calls;
    calls.segmented_answers = c.segmented;
    calls.many_answers = c.many;
    size_t limit = c.limit;
    const SendOutcome out = send_batch_through(calls, b.send, &limit);
    EXPECT_EQ(calls.calls, c.calls);
    EXPECT_EQ(limit, c.limit_after);
    EXPECT_EQ(out.datagrams, c.want.datagrams);
    EXPECT_EQ(out.bytes, c.want.bytes);
    EXPECT_EQ(out.refused, c.want.refused);
    if (c.want.refused > 0) {
      EXPECT_EQ(out.first_refused, c.want.first_refused);
      EXPECT_EQ(out.first_errno, c.want.first_errno);
    }
    EXPECT_EQ(out.segmenting_errno, c.want.segmenting_errno);
  }
}

TEST(SendBatchThrough, AnEmptyBatchAsksNothing) {
  SendBatch batch;
  ScriptedCalls calls;
  size_t limit = kGsoMaxBytes;
  const SendOutcome out = send_batch_through(calls, batch, &limit);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(out.datagrams, 0u);
  EXPECT_EQ(limit, kGsoMaxBytes);
}

}  // namespace
