/*
 * Checks how a batch of datagrams is cut into runs for segmented sending, and how the walk over
 * those runs reacts to each answer of the system, without opening a socket. Batch builds the input
 * from (length, port) pairs. The run tests compare the lengths that runs collects from
 * gso_run_end, while the walk tests pass a batch, a SegmentLimits and a ScriptedCalls to
 * send_batch_through. They then compare the recorded calls, the outcome and the limits left
 * behind, since the walk reads and changes those limits as it goes.
 */
#include "platform/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The loopback address with a port in host order. The address is the same throughout, so two
// destinations here differ by port alone.
NodeAddr at(uint16_t port) { return NodeAddr::from_host(0x7F000001u, port); }

// A send batch of datagrams given as (length, destination port), over one buffer that outlives
// it: a fill byte per datagram, so that a test can tell them apart.
struct Batch {
  explicit Batch(const std::vector<std::pair<size_t, uint16_t>>& datagrams,
                 size_t slots = kDefaultBatchCapacity)
      : send(slots) {
    // The fill is taken from the count before the insertion: 'a' for the first datagram, 'b' for
    // the second, 'a' again for the 27th. All strings exist before the first add below, so no
    // growth of the vector moves one that the batch was given.
    for (const auto& [n, port] : datagrams) bytes.emplace_back(n, static_cast<char>('a' + bytes.size() % 26));
    for (size_t i = 0; i < datagrams.size(); ++i) {
      const NodeAddr to = at(datagrams[i].second);
      send.add(bytes[i], &to);
    }
  }
  std::vector<std::string> bytes;
  // Declared after bytes and so destroyed before it.
  SendBatch send;
};

// The runs that gso_run_end cuts the whole batch into, as their lengths.
std::vector<size_t> runs(const SendBatch& batch) {
  std::vector<size_t> out;
  for (size_t begin = 0; begin < batch.count();) {
    const size_t end = gso_run_end(batch, begin);
    EXPECT_GT(end, begin);
    out.push_back(end - begin);
    // Each end is the next begin, so the runs follow one another with no gap or overlap.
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
  // The rows sit at the edges of both caps. 64 datagrams of 1,023 bytes make 65,472 bytes and
  // still fit; at 1,024 bytes they would make 65,536 and the byte cap would cut first.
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
    // One slot for each datagram of the row, so that the 67-datagram row does not depend on the
    // default capacity.
    const Batch b(c.datagrams, c.datagrams.size());
    EXPECT_EQ(runs(b.send), c.want);
  }
  // The rows spell these caps out as plain numbers, so a changed constant stops the build here.
  static_assert(kGsoMaxSegments == 64 && kGsoMaxBytes == 65507);
}

// All four datagrams share one length, so only the destination can end a run. The last one has no
// destination, like the first two, yet runs alone: a run joins neighbours and does not reach past
// the addressed datagram between them.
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
  // The two scripts differ in sign: a segmented answer is 0 or a positive errno, a many answer is
  // the number of datagrams taken or a negative errno.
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
  // Uses up the front answer, so a script is spread over successive calls of its kind.
  static int take(std::vector<int>* answers, int otherwise) {
    if (answers->empty()) return otherwise;
    const int a = answers->front();
    answers->erase(answers->begin());
    return a;
  }
};

// What a socket knows before the walk.
enum class Before { kSegments, kCannot, kUnprobed, kSegmentsUpTo1000ToPort9 };

// kUnprobed matches no branch and keeps the limits as constructed.
SegmentLimits limits_for(Before before, const SendBatch& batch) {
  SegmentLimits limits;
  if (before == Before::kCannot) limits.set_support(false);
  if (before == Before::kSegments || before == Before::kSegmentsUpTo1000ToPort9) {
    limits.set_support(true);
  }
  // Index 1 only picks the destination, port 9 in the walk's batch. The length is the one refused,
  // so 1001 leaves 1000 as the longest allowed.
  if (before == Before::kSegmentsUpTo1000ToPort9) limits.cap_route(batch, 1, 1001);
  return limits;
}

// The walk over a batch of a plain datagram, a run of three 1,200-byte segments and another
// plain one to port 9, and a run of two 300-byte segments to port 10: what it asks of the
// system, what it reports, and what the socket knows afterwards.
TEST(SendBatchThrough, SegmentsRunsSendsTheRestWithSendmmsgAndFollowsEachFailure) {
  const std::vector<std::pair<size_t, uint16_t>> datagrams = {
      {100, 9}, {1200, 9}, {1200, 9}, {1200, 9}, {700, 9}, {300, 10}, {300, 10}};
  // 5,000 bytes in all; the rows subtract what was refused from it.
  const size_t all_bytes = 100 + 3 * 1200 + 700 + 2 * 300;
  constexpr size_t kAny = kGsoMaxBytes;
  struct Case {
    const char* name;
    Before before;
    std::vector<int> segmented;
    // With {2, -EPERM, 4} the first call takes datagrams 0 and 1, the second refuses datagram 2,
    // and the third starts at 3 and takes the other four: 6 sent, 3,800 bytes, first refused 2.
    std::vector<int> many;
    std::vector<std::string> calls;
    SendOutcome want;
    // 0 means no segmenting to that port. After EINVAL for the 1,200-byte run it is 1199 if the
    // plain sends pass, but 0 if they are refused as well.
    size_t longest_to_9;  // afterwards
    size_t longest_to_10;
  } cases[] = {
      {"both runs segmented, the single datagrams with sendmmsg", Before::kSegments, {}, {},
       {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7"}, {7, all_bytes, 0, 0, 0, 0}, kAny, kAny},
      {"a route's limit below a run's segment: that run goes out with sendmmsg",
       Before::kSegmentsUpTo1000ToPort9, {}, {}, {"many 0-5", "seg 5-7"},
       {7, all_bytes, 0, 0, 0, 0}, 1000, kAny},
      {"no segmenting: one sendmmsg for everything", Before::kCannot, {}, {}, {"many 0-7"},
       {7, all_bytes, 0, 0, 0, 0}, 0, 0},
      {"not probed yet: as without segmenting", Before::kUnprobed, {}, {}, {"many 0-7"},
       {7, all_bytes, 0, 0, 0, 0}, 0, 0},
      {"EINVAL for a long segment is its route's: the run goes with sendmmsg, that route takes "
       "shorter segments from now on, the other route all, and nothing is said",
       Before::kSegments, {EINVAL}, {},
       {"many 0-1", "seg 1-4", "many 1-4", "many 4-5", "seg 5-7"}, {7, all_bytes, 0, 0, 0, 0},
       1199, kAny},
      {"EINVAL for a segment every route carries: segmenting ends, and the outcome says so",
       Before::kSegments, {0, EINVAL}, {},
       {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7", "many 5-7"},
       {7, all_bytes, 0, 0, 0, EINVAL}, 0, 0},
      {"EIO: the system cannot segment here", Before::kSegments, {EIO}, {},
       {"many 0-1", "seg 1-4", "many 1-4", "many 4-7"}, {7, all_bytes, 0, 0, 0, EIO}, 0, 0},
      {"ENOPROTOOPT likewise", Before::kSegments, {ENOPROTOOPT}, {},
       {"many 0-1", "seg 1-4", "many 1-4", "many 4-7"}, {7, all_bytes, 0, 0, 0, ENOPROTOOPT}, 0,
       0},
      {"EINVAL segmented and plain: that destination refuses everything, segmenting stays on for "
       "the others",
       Before::kSegments, {EINVAL}, {1, -EINVAL, -EINVAL, -EINVAL},
       {"many 0-1", "seg 1-4", "many 1-4", "many 2-4", "many 3-4", "many 4-5", "seg 5-7"},
       {4, all_bytes - 3 * 1200, 3, 1, EINVAL, 0}, 0, kAny},
      {"any other refusal of a segmented send loses the run alone", Before::kSegments, {EPERM},
       {}, {"many 0-1", "seg 1-4", "many 4-5", "seg 5-7"},
       {4, all_bytes - 3 * 1200, 3, 1, EPERM, 0}, kAny, kAny},
      {"sendmmsg: a refused datagram is skipped and the rest sent", Before::kCannot, {},
       {2, -EPERM, 4}, {"many 0-7", "many 2-7", "many 3-7"},
       {6, all_bytes - 1200, 1, 2, EPERM, 0}, 0, 0},
      {"sendmmsg that takes one at a time", Before::kCannot, {}, {1, 1, 1, 1, 1, 1, 1},
       {"many 0-7", "many 1-7", "many 2-7", "many 3-7", "many 4-7", "many 5-7", "many 6-7"},
       {7, all_bytes, 0, 0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(datagrams);
    // Fresh limits for each row, as the walk changes them.
    SegmentLimits limits = limits_for(c.before, b.send);
    ScriptedCalls calls;
    calls.segmented_answers = c.segmented;
    calls.many_answers = c.many;
    const SendOutcome out = send_batch_through(calls, b.send, limits);
    EXPECT_EQ(calls.calls, c.calls);
    EXPECT_EQ(out.datagrams, c.want.datagrams);
    EXPECT_EQ(out.bytes, c.want.bytes);
    EXPECT_EQ(out.refused, c.want.refused);
    // With nothing refused there is no first refusal to compare.
    if (c.want.refused > 0) {
      EXPECT_EQ(out.first_refused, c.want.first_refused);
      EXPECT_EQ(out.first_errno, c.want.first_errno);
    }
    EXPECT_EQ(out.segmenting_errno, c.want.segmenting_errno);
    // Datagrams 1 and 5 stand for their destinations, ports 9 and 10.
    EXPECT_EQ(limits.longest_segment(b.send, 1), c.longest_to_9);
    EXPECT_EQ(limits.longest_segment(b.send, 5), c.longest_to_10);
  }
}

// A route's limit holds for its destination only, only ever shrinks, and a room switch forgets
// it; whether the system segments at all stays.
TEST(SegmentLimits, ARoutesLimitIsItsDestinationsAndARoomSwitchForgetsIt) {
  // Equal lengths, so only the port can tell the two limits apart.
  const Batch b({{1200, 9}, {1200, 10}});
  SegmentLimits limits;
  limits.set_support(true);
  limits.cap_route(b.send, 0, 1200);
  limits.cap_route(b.send, 0, 1400);  // a longer refusal does not widen it
  EXPECT_EQ(limits.longest_segment(b.send, 0), 1199u);
  EXPECT_EQ(limits.longest_segment(b.send, 1), kGsoMaxBytes);
  limits.forget_routes();
  EXPECT_EQ(limits.longest_segment(b.send, 0), kGsoMaxBytes);
  EXPECT_EQ(limits.support(), SegmentLimits::Support::kYes);
}

TEST(SendBatchThrough, AnEmptyBatchAsksNothing) {
  SendBatch batch;
  ScriptedCalls calls;
  SegmentLimits limits;
  // Segmenting is on, so the silence comes from the empty batch and not from missing support.
  limits.set_support(true);
  const SendOutcome out = send_batch_through(calls, batch, limits);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(out.datagrams, 0u);
  EXPECT_EQ(limits.support(), SegmentLimits::Support::kYes);
}

}  // namespace
