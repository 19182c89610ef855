// The worker's fast path decisions over a fast path in memory: which directions go in and out,
// and when, against the answers the worker sends; and the counts a scrape reads.
#include <gtest/gtest.h>

#include <thread>

#include "relay/fake_fast_path.hpp"
#include "relay/relay_svr.hpp"
#include "relay/scripted_socket.hpp"
#include "support/completion_wait.hpp"
#include "support/memory_sinks.hpp"

namespace {

const NodeAddr kService = addr(1, 9000);  // RelaySvr(.., "127.0.0.1", 9000)
const NodeAddr kA = addr(1, 5000);
const NodeAddr kA2 = addr(1, 5999);  // node "a" after a NAT rebinding
const NodeAddr kB = addr(2, 5000);
const NodeAddr kC = addr(3, 5000);
const AddrNames kNames = {{kA, "A"}, {kA2, "A2"}, {kB, "B"}, {kC, "C"}};
constexpr const char* kKey = "k";

std::string join(std::string_view id, std::string_view room) {
  return control(R"({"cmd":1,"id":")" + std::string(id) + R"(","key":"k","roomid":")" +
                 std::string(room) + R"("})");
}

// One step of a case: a datagram reaches the worker's socket; the fast path forwards `n`
// datagrams of `bytes.size()` bytes from `from` (`failed` of them not delivered); or the
// worker's receive fails and it stops; or a reload removes the service (its worker is asked to
// stop).
struct Step {
  enum Kind { kReceive, kKernel, kStop, kReloadRemoves } kind;
  NodeAddr from;
  std::string bytes;
  uint64_t n = 0, failed = 0;
};
Step recv(NodeAddr from, std::string bytes) { return {Step::kReceive, from, std::move(bytes)}; }
Step kernel(NodeAddr from, uint64_t n, size_t size, uint64_t failed = 0) {
  return {Step::kKernel, from, std::string(size, 'k'), n, failed};
}
Step stop() { return {Step::kStop, {}, {}}; }
Step reload_removes() { return {Step::kReloadRemoves, {}, {}}; }

std::vector<Step> pair_of_a_and_b() {
  return {recv(kA, join("a", "r")), recv(kB, join("b", "r"))};
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kPairTimeline = {"to A: answer 0", "install A>B", "install B>A",
                                                "to B: answer 0"};
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct DecisionCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want_timeline;
  uint64_t want_directions;    // installed at the end
  FastPathCounts want_kernel;  // kernel_counts() at the end
  bool refuse_installs = false;
};

TEST(PairOffload, InstallAndRemoveDecisions) {
  const DecisionCase cases[] = {
      {"a pair completes: both directions go in before the answer that completes it",
       {recv(kA, join("a", "r")), recv(kA, "alone"), recv(kB, join("b", "r")),
        kernel(kA, 3, 100), kernel(kB, 2, 10, 1), recv(kA, "passed up")},
       kPairTimeline + std::vector<std::string>{"to B: passed up"},
       2,
       {5, 320, 1}},
      {"a room switch in the middle of traffic: both out before the new node's answer",
       pair_of_a_and_b() + std::vector<Step>{kernel(kA, 5, 100), kernel(kB, 2, 50),
                                             recv(kA, "queued"), recv(kC, join("c", "r2")),
                                             kernel(kA, 9, 100), recv(kB, "evicted")},
       kPairTimeline + std::vector<std::string>{"to B: queued", "remove B", "remove A",
                                                "to C: answer 0"},
       0,
       {7, 600, 0}},
      {"the switched-in pair gets directions of its own",
       pair_of_a_and_b() + std::vector<Step>{recv(kC, join("c", "r2")), recv(kA, join("a", "r2"))},
       kPairTimeline + std::vector<std::string>{"remove B", "remove A", "to C: answer 0",
                                                "install C>A", "install A>C", "to A: answer 0"},
       2,
       {}},
      {"a third node refused: nothing goes in or out",
       pair_of_a_and_b() + std::vector<Step>{kernel(kA, 1, 10), recv(kC, join("c", "r"))},
       kPairTimeline + std::vector<std::string>{"to C: answer 3"},
       2,
       {1, 10, 0}},
      {"an admitted node asking again: answered, nothing goes in or out",
       pair_of_a_and_b() + std::vector<Step>{recv(kA, join("a", "r"))},
       kPairTimeline + std::vector<std::string>{"to A: answer 0"},
       2,
       {}},
      // A known ID in a full room cannot move its address: refused, and the old directions
      // stay, as the table does. Recovery goes through another room, which takes both out;
      // the pair rejoined goes in at the new address.
      {"a rebinding in a full room: out at the switch, in again at the new address",
       pair_of_a_and_b() +
           std::vector<Step>{recv(kA2, join("a", "r")), recv(kA2, join("a", "r-evict")),
                             recv(kB, join("b", "r")), recv(kA2, join("a", "r"))},
       kPairTimeline + std::vector<std::string>{"to A2: answer 3", "remove B", "remove A",
                                                "to A2: answer 0", "to B: answer 0",
                                                "install B>A2", "install A2>B",
                                                "to A2: answer 0"},
       2,
       {}},
      {"a rebinding while alone: the pair goes in at the new address",
       {recv(kA, join("a", "r")), recv(kA2, join("a", "r")), recv(kB, join("b", "r"))},
       {"to A: answer 0", "to A2: answer 0", "install A2>B", "install B>A2", "to B: answer 0"},
       2,
       {}},
      {"a worker stopping: both out, their counts kept",
       pair_of_a_and_b() + std::vector<Step>{kernel(kB, 4, 25), stop()},
       kPairTimeline + std::vector<std::string>{"remove B", "remove A"},
       0,
       {4, 100, 0}},
      {"a reload removing the service: both out as its worker stops, their counts kept",
       pair_of_a_and_b() + std::vector<Step>{kernel(kA, 3, 10), reload_removes()},
       kPairTimeline + std::vector<std::string>{"remove B", "remove A"},
       0,
       {3, 30, 0}},
      {"installs refused: the worker forwards as without a fast path",
       pair_of_a_and_b() + std::vector<Step>{recv(kA, "data")},
       {"to A: answer 0", "install A>B refused", "install B>A refused", "to B: answer 0",
        "to B: data"},
       0,
       {},
       true},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> timeline;
    FakeFastPath fast(&timeline, kNames);
    fast.refuse_installs = c.refuse_installs;
    MemoryLog log;
    RelaySvr svr(0, kKey, "127.0.0.1", 9000, log);
    svr.use_fast_path(&fast);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kKernel) {
        fast.forwarded(kService, s.from, s.n, s.bytes.size(), s.failed);
      } else if (s.kind == Step::kReceive) {
        TimelineSocket sock(&timeline, &kNames, {{s.from, s.bytes}});
        EXPECT_FALSE(svr.serve(sock).ok());  // the one datagram, then the script's end
      } else {
        if (s.kind == Step::kReloadRemoves) svr.request_stop();
        TimelineSocket sock(&timeline, &kNames, {});
        CompletionCounter running;
        running.raise();
        svr.run_bound(sock, running);
        wait_zero(running);
      }
    }
    EXPECT_EQ(timeline, c.want_timeline);
    EXPECT_EQ(svr.counters().offload_directions.read(), c.want_directions);
    EXPECT_EQ(fast.installed(), c.want_directions) << "the fast path holds what the worker says";
    const FastPathCounts k = svr.offload().kernel_counts();
    EXPECT_EQ(k.datagrams, c.want_kernel.datagrams);
    EXPECT_EQ(k.bytes, c.want_kernel.bytes);
    EXPECT_EQ(k.failed, c.want_kernel.failed);
    if (c.refuse_installs) {
      const std::vector<std::string> lines = log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "fast path not used for 127.0.0.1:5000 -> 127.0.0.2:5000 map full"),
                lines.end());
    }
  }
}

// A scrape that meets a remove half done (the direction gone from the fast path, its final
// counts not yet in the service's counters) must not see the sum drop: it reads again.
TEST(PairOffload, AScrapeDuringARemoveNeverSeesTheCountsDrop) {
  std::vector<std::string> timeline;
  FakeFastPath fast(&timeline, kNames);
  MemoryLog log;
  RelaySvr svr(0, kKey, "127.0.0.1", 9000, log);
  svr.use_fast_path(&fast);
  for (const Step& s : pair_of_a_and_b()) {
    TimelineSocket sock(&timeline, &kNames, {{s.from, s.bytes}});
    EXPECT_FALSE(svr.serve(sock).ok());
  }
  fast.forwarded(kService, kA, 10, 100);
  fast.forwarded(kService, kB, 5, 100);
  ASSERT_EQ(svr.offload().kernel_counts().datagrams, 15u);

  FastPathCounts seen_during;
  std::thread scraper;
  fast.after_remove = [&] {
    if (scraper.joinable()) return;  // the first remove only
    const uint64_t reads_before = fast.reads();
    scraper = std::thread([&] { seen_during = svr.offload().kernel_counts(); });
    // Hold the remove half done until the scraper has read the fast path once.
    while (fast.reads() == reads_before) std::this_thread::yield();
  };
  TimelineSocket sock(&timeline, &kNames, {{kC, join("c", "r2")}});
  EXPECT_FALSE(svr.serve(sock).ok());
  ASSERT_TRUE(scraper.joinable());
  scraper.join();
  EXPECT_EQ(seen_during.datagrams, 15u);
  EXPECT_EQ(seen_during.bytes, 1500u);
  EXPECT_EQ(svr.offload().kernel_counts().datagrams, 15u);
}

// A service created with a pair in its room (a reload that keeps the room) installs it when its
// worker starts serving, and removes it when the worker stops.
TEST(PairOffload, AServiceCreatedWithAPairInstallsItWhenItServes) {
  std::vector<std::string> timeline;
  FakeFastPath fast(&timeline, kNames);
  MemoryLog log;
  RelaySvr svr(Room{"r", {RelayNode{1, "a", kA}, RelayNode{1, "b", kB}}}, 0, kKey,
               "127.0.0.1", 9000, log);
  svr.use_fast_path(&fast);
  TimelineSocket sock(&timeline, &kNames, {{kA, "passed up"}});
  CompletionCounter running;
  running.raise();
  svr.run_bound(sock, running);
  wait_zero(running);
  const std::vector<std::string> want = {"install A>B", "install B>A", "to B: passed up",
                                         "remove B", "remove A"};
  EXPECT_EQ(timeline, want);
}

TEST(PairOffload, WithoutAFastPathNothingIsCounted) {
  MemoryLog log;
  RelaySvr svr(0, kKey, "127.0.0.1", 9000, log);
  ScriptedSocket sock({{kA, join("a", "r")}, {kB, join("b", "r")}, {kA, "data"}});
  EXPECT_FALSE(svr.serve(sock).ok());
  const std::vector<Datagram> want = {{kA, response(0)}, {kB, response(0)}, {kB, "data"}};
  EXPECT_EQ(sock.sent, want);
  EXPECT_EQ(svr.counters().offload_directions.read(), 0u);
  EXPECT_EQ(svr.offload().kernel_counts().datagrams, 0u);
}

}  // namespace
