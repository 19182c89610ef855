// The worker over batches: each datagram decided in arrival order as if alone, forwards sent in
// batches (segmented runs where they can be), flushed before anything that answers, logs or
// admits, and counted as the system took or refused them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relay_svr.hpp"
#include "relay/scripted_socket.hpp"
#include "support/counter_reads.hpp"
#include "support/memory_sinks.hpp"

namespace {

const NodeAddr kA = addr(1, 5000);
const NodeAddr kB = addr(1, 5001);
const NodeAddr kC = addr(3, 5000);
const NodeAddr kStranger = addr(2, 5000);

// Log lines go into the socket's call list, so that one list shows the order of sends and lines.
class TraceLog final : public LogSink {
 public:
  explicit TraceLog(std::vector<std::string>* trace) : trace_(trace) {}
  void write_line(std::string_view body) override { trace_->push_back("log " + std::string(body)); }

 private:
  std::vector<std::string>* trace_;
};

struct Figures {
  uint64_t forwarded, bytes, send_failed, unknown, no_partner;
  friend bool operator==(const Figures&, const Figures&) = default;
};

Figures figures(const ServiceCounters& c) {
  return {c.forwarded_datagrams.read(), c.forwarded_bytes.read(),
          dropped_for(c, DropReason::kSendFailed), dropped_for(c, DropReason::kUnknownSender),
          dropped_for(c, DropReason::kNoPartner)};
}

// A and B, admitted to room "r".
Room pair_in_room_r() { return {"r", {RelayNode{1, "a", kA}, RelayNode{1, "b", kB}}}; }

std::string join(std::string_view id, std::string_view room) {
  return control(R"({"cmd":1,"id":")" + std::string(id) + R"(","key":"k","roomid":")" +
                 std::string(room) + R"("})");
}

struct BatchCase {
  const char* name;
  std::vector<std::vector<Datagram>> batches;  // A and B are the admitted pair of room "r"
  std::string refuse_prefix;
  bool refuse_segmenting;
  std::vector<std::string> want_trace;  // send calls and log lines, in order
  std::vector<Datagram> want_sent;
  Figures want;
};

TEST(RelaySvrBatch, DecidesInArrivalOrderAndFlushesBeforeEveryAnswerOrLine) {
  const std::string big(1500, 'x');
  const std::string bigger = std::string(1500, 'y') + "zzzz";
  const std::string kUnknown = "log unknown packet, abort it";
  const std::string kDup = "log addr is valid , it's a dup auth request";
  const BatchCase cases[] = {
      {"data, control and an unknown sender in one batch",
       {{{kA, "d1"}, {kA, "d2"}, {kStranger, "x"}, {kA, "d3"}, {kA, control("{}")}, {kB, "e1"}}},
       "", false,
       {"gso 2", kUnknown, "mmsg 1", "one", kDup, "mmsg 1"},
       {{kB, "d1"}, {kB, "d2"}, {kB, "d3"}, {kA, response(0)}, {kA, "e1"}},
       {4, 8, 0, 1, 0}},
      {"a shorter datagram ends a run and goes alone; the next run starts anew",
       {{{kA, "1111"}, {kA, "2222"}, {kA, "33"}, {kA, "4444"}, {kA, "5555"}}}, "", false,
       {"gso 2", "mmsg 1", "gso 2"},
       {{kB, "1111"}, {kB, "2222"}, {kB, "33"}, {kB, "4444"}, {kB, "5555"}},
       {5, 18, 0, 0, 0}},
      {"a longer datagram breaks a run",
       {{{kA, "11"}, {kA, "2222"}, {kA, "3333"}}}, "", false,
       {"mmsg 1", "gso 2"},
       {{kB, "11"}, {kB, "2222"}, {kB, "3333"}},
       {3, 10, 0, 0, 0}},
      {"another destination breaks a run",
       {{{kA, "11"}, {kB, "22"}, {kA, "33"}, {kA, "44"}}}, "", false,
       {"mmsg 2", "gso 2"},
       {{kB, "11"}, {kA, "22"}, {kB, "33"}, {kB, "44"}},
       {4, 8, 0, 0, 0}},
      {"a refused datagram in a sendmmsg is lost alone",
       {{{kA, "a"}, {kA, "lost"}, {kA, "cccccc"}}}, "lost", false,
       {"mmsg 1", "refused", "mmsg 1"},
       {{kB, "a"}, {kB, "cccccc"}},
       {2, 7, 1, 0, 0}},
      {"a refused segmented send loses its run, the rest goes on",
       {{{kA, "lost"}, {kA, "kept"}, {kB, "z"}}, {{kA, "more"}}}, "lost", false,
       {"refused", "mmsg 1", "mmsg 1"},
       {{kA, "z"}, {kB, "more"}},
       {2, 5, 2, 0, 0}},
      {"without segmenting support: one line, sendmmsg from then on",
       {{{kA, "11"}, {kA, "22"}, {kA, "33"}}, {{kA, "44"}, {kA, "55"}}}, "", true,
       {"gso unsupported", "mmsg 3",
        "log udp segmented send failed, sending one datagram per message from now on: sendmsg: "
        "Invalid argument",
        "mmsg 2"},
       {{kB, "11"}, {kB, "22"}, {kB, "33"}, {kB, "44"}, {kB, "55"}},
       {5, 10, 0, 0, 0}},
      {"a datagram longer than 1500 bytes is cut to its slot",
       {{{kA, bigger}, {kA, big}}}, "", false,
       {"gso 2"},
       {{kB, bigger.substr(0, 1500)}, {kB, big}},
       {2, 3000, 0, 0, 0}},
      {"a room switch mid-batch: forwards before it go to the old pair",
       {{{kA, "before"}, {kC, join("c", "other")}, {kA, "after"}, {kC, "alone"}}}, "", false,
       {"mmsg 1", "forget routes", "log map string:  map[cmd:1 id:c roomid:other]", "log a: {1 c other 0}",
        "log room_id: other", "log cur room id:  r new node room id:  other",
        "log new roomid  other clean all nodes, old roomid  r", "one",
        "log check secret key success , add  c", kUnknown},
       {{kB, "before"}, {kC, response(0)}},
       {1, 6, 0, 1, 1}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket sock(ScriptedSocket::Batches{}, c.batches);
    sock.refuse_prefix = c.refuse_prefix;
    sock.refuse_segmenting = c.refuse_segmenting;
    TraceLog log(&sock.calls);
    RelaySvr svr(pair_in_room_r(), 0, "k", "127.0.0.1", 9000, log);
    EXPECT_EQ(svr.serve(sock).text(), "read udp4 127.0.0.1:9000: scripted failure");
    EXPECT_EQ(sock.calls, c.want_trace);
    EXPECT_EQ(sock.sent, c.want_sent);
    EXPECT_EQ(figures(svr.counters()), c.want);
  }
}

// EINVAL for a segment longer than the route carries whole is the route's, not a lack of
// support: runs of such segments go out with sendmmsg (fragmented by the system, as before
// batching) without a line, shorter runs stay segmented, and a short segment that fails turns
// segmenting off as before.
TEST(RelaySvrBatch, SegmentTooLongForTheRouteGoesOutOneAMessageAndShorterRunsStaySegmented) {
  const std::string long_a(1400, 'a'), long_b(1400, 'b'), mid(1000, 'm');
  ScriptedSocket sock(ScriptedSocket::Batches{},
                      {{{kA, long_a}, {kA, long_b}},
                       {{kA, long_b}, {kA, long_a}},
                       {{kA, mid}, {kA, mid}},
                       {{kA, "11"}, {kA, "22"}}});
  sock.route_segment_max = 1200;
  TraceLog log(&sock.calls);
  RelaySvr svr(pair_in_room_r(), 0, "k", "127.0.0.1", 9000, log);
  EXPECT_EQ(svr.serve(sock).text(), "read udp4 127.0.0.1:9000: scripted failure");
  EXPECT_EQ(sock.calls, (std::vector<std::string>{"gso too long for the route", "mmsg 2",
                                                   "mmsg 2", "gso 2", "gso 2"}));
  EXPECT_EQ(figures(svr.counters()), (Figures{8, 4 * 1400 + 2 * 1000 + 4, 0, 0, 0}));

  ScriptedSocket narrow(ScriptedSocket::Batches{},
                        {{{kA, "11"}, {kA, "22"}}, {{kA, "33"}, {kA, "44"}}});
  narrow.route_segment_max = 1;  // nothing segments: the system cannot, whatever the route
  TraceLog narrow_log(&narrow.calls);
  RelaySvr narrow_svr(pair_in_room_r(), 0, "k", "127.0.0.1", 9000, narrow_log);
  EXPECT_EQ(narrow_svr.serve(narrow).text(), "read udp4 127.0.0.1:9000: scripted failure");
  EXPECT_EQ(narrow.calls,
            (std::vector<std::string>{
                "gso too long for the route", "mmsg 2",
                "log udp segmented send failed, sending one datagram per message from now on: "
                "sendmsg: Invalid argument",
                "mmsg 2"}));
}

// What a refused segmented send teaches holds for the destination it went to, until the room
// changes: another partner's route, a later room's, and the socket's support are not touched.
// Log lines are left out of these traces (the admissions' lines are shown above).
TEST(RelaySvrBatch, SegmentLimitsAreKeptPerDestinationAndForgottenAtARoomSwitch) {
  const std::string big(1400, 'x');
  const NodeAddr kPortZero = addr(1, 0);  // a node whose source port reads 0 (spoofed)
  struct Case {
    const char* name;
    Room room;
    std::vector<std::pair<NodeAddr, size_t>> narrow_routes;
    std::vector<std::vector<Datagram>> batches;
    std::vector<std::string> want_calls;
    Figures want;
  } cases[] = {
      {"one partner's narrow route leaves the other's runs segmented",
       pair_in_room_r(),
       {{kB, 1200}},
       {{{kA, big}, {kA, big}}, {{kB, big}, {kB, big}}, {{kA, big}, {kA, big}}},
       {"gso too long for the route", "mmsg 2", "gso 2", "mmsg 2"},
       {6, 6 * 1400, 0, 0, 0}},
      {"a room switch forgets what was learnt of the old routes",
       pair_in_room_r(),
       {{kB, 1200}},
       {{{kA, big}, {kA, big}},
        {{kA, big}, {kA, big}},
        {{kC, join("c", "other")}},
        {{kB, join("b", "other")}},
        {{kC, big}, {kC, big}}},
       {"gso too long for the route", "mmsg 2", "mmsg 2", "forget routes", "one", "one",
        "gso too long for the route", "mmsg 2"},
       {6, 6 * 1400, 0, 0, 0}},
      {"a destination at port 0 refuses every send, and segmenting stays on for the other",
       {"r", {RelayNode{1, "a", kPortZero}, RelayNode{1, "b", kB}}},
       {},
       {{{kB, "11"}, {kB, "22"}}, {{kPortZero, "33"}, {kPortZero, "44"}},
        {{kB, "55"}, {kB, "66"}}},
       {"gso to port 0", "refused", "refused", "gso 2", "refused", "refused"},
       {2, 4, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket sock(ScriptedSocket::Batches{}, c.batches);
    sock.route_segment_max_to = c.narrow_routes;
    MemoryLog log;
    RelaySvr svr(c.room, 0, "k", "127.0.0.1", 9000, log);
    EXPECT_EQ(svr.serve(sock).text(), "read udp4 127.0.0.1:9000: scripted failure");
    EXPECT_EQ(sock.calls, c.want_calls);
    EXPECT_EQ(figures(svr.counters()), c.want);
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("segmented send failed"), std::string::npos) << line;
    }
  }
}

}  // namespace
