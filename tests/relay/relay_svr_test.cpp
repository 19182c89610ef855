/*
 * Drives a relay worker through sockets under the test's control and checks what it sends, logs
 * and counts. Most tests build a RelaySvr, often with a Room already filled, and hand it a
 * ScriptedSocket whose datagrams arrive in order; serve or run_bound comes back once the script
 * runs out and the receive fails. Tests that call run_worker let the service bind a real UDP
 * socket itself, to show a failed bind or a blocked receive. A CompletionCounter is raised before
 * each run_bound or run_worker call, because the worker lowers it on its way out. Logs and
 * standard output go to memory, so whole line lists can be compared.
 */
#include "relay/relay_svr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>

#include "platform/thread.hpp"
#include "protocol/admission.hpp"
#include "protocol/auth.hpp"
#include "relay/scripted_socket.hpp"
#include "support/completion_wait.hpp"
#include "support/counter_reads.hpp"
#include "support/memory_sinks.hpp"

namespace {

const NodeAddr kA = addr(1, 5000);
const NodeAddr kB = addr(1, 5001);  // same IP as A, another port: another node
// Same port as A on another IP, the reverse of B: a lookup that compared ports alone would take
// this sender for A.
const NodeAddr kStranger = addr(2, 5000);

RelayNode node(std::string id, NodeAddr a) { return RelayNode{1, std::move(id), a}; }

// One datagram against a given node table. The want lists are compared whole, so an extra send or
// log line fails a case as much as a missing one.
struct LoopCase {
  const char* name;
  std::vector<RelayNode> nodes;
  Datagram in;
  std::vector<Datagram> want_sent;
  std::vector<std::string> want_log;
};

TEST(RelaySvrLoop, SortsEachDatagramByMembershipThenFirstByte) {
  const std::string big(1500, 'x');
  // 1600 bytes with a different letter after the first 1500, so the cut shows in the content as
  // well as in the length.
  const std::string bigger = std::string(1500, 'y') + std::string(100, 'z');
  // The binary payload is built with its length, 8 (two bytes, "hello", one byte), since its
  // leading zero byte would otherwise end the string at once. The "not json at all" case shows
  // that an admitted sender's request is answered with 0 before its body is parsed; the same body
  // from a stranger would go to admission.
  const LoopCase cases[] = {
      {"data from A reaches B unchanged", {node("a", kA), node("b", kB)},
       {kA, std::string("\x00\x01hello\xFE", 8)}, {{kB, std::string("\x00\x01hello\xFE", 8)}}, {}},
      {"data from B reaches A", {node("a", kA), node("b", kB)}, {kB, "pong"}, {{kA, "pong"}}, {}},
      {"1500 bytes forwarded whole", {node("a", kA), node("b", kB)}, {kA, big}, {{kB, big}}, {}},
      {"longer datagram cut to 1500", {node("a", kA), node("b", kB)}, {kA, bigger},
       {{kB, bigger.substr(0, 1500)}}, {}},
      {"empty datagram of an admitted node is forwarded empty", {node("a", kA), node("b", kB)},
       {kA, ""}, {{kB, ""}}, {}},
      {"node alone: data dropped silently", {node("a", kA)}, {kA, "data"}, {}, {}},
      {"admitted node's control datagram: success, not read", {node("a", kA), node("b", kB)},
       {kA, control("not json at all")}, {{kA, response(0)}},
       {"addr is valid , it's a dup auth request"}},
      {"stranger's data dropped with a line", {node("a", kA), node("b", kB)},
       {kStranger, "data"}, {}, {"unknown packet, abort it"}},
      {"stranger's empty datagram never reaches admission", {}, {kStranger, ""}, {},
       {"unknown packet, abort it"}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLog log;
    RelaySvr svr(Room{"", c.nodes}, 0, "k", "127.0.0.1", 9000, log);
    ScriptedSocket sock({c.in});
    // The scripted datagram is handled first; the next receive finds the script empty and fails,
    // which is what makes serve return.
    Error err = svr.serve(sock);
    EXPECT_EQ(err.text(), "read udp4 127.0.0.1:9000: scripted failure");
    EXPECT_EQ(sock.sent, c.want_sent);
    EXPECT_EQ(log.lines(), c.want_log);
    // This must stop the test on a mismatch, because the loop below indexes the service's table by
    // the positions of the case's nodes.
    ASSERT_EQ(svr.nodes().size(), c.nodes.size());  // the loop itself never changes the table
    for (size_t i = 0; i < c.nodes.size(); ++i) EXPECT_EQ(svr.nodes()[i].addr, c.nodes[i].addr);
  }
}

// The table starts empty, so both nodes get in through their own requests. Five datagrams give
// four sends: "alone" comes while A has no partner and is dropped, and from B's admission on data
// flows both ways.
TEST(RelaySvrLoop, ControlDatagramOfStrangerGoesToAdmission) {
  MemoryLog log;
  RelaySvr svr(0, "k", "", 9000, log);
  ScriptedSocket sock({{kA, control(R"({"cmd":1,"id":"a","key":"k","roomid":"r"})")},
                       {kA, "alone"},
                       {kB, control(R"({"cmd":1,"id":"b","key":"k","roomid":"r"})")},
                       {kA, "to b"},
                       {kB, "to a"}});
  EXPECT_FALSE(svr.serve(sock).ok());  // the script ran out: the receive failed
  std::vector<Datagram> want = {{kA, response(0)}, {kB, response(0)}, {kB, "to b"}, {kA, "to a"}};
  EXPECT_EQ(sock.sent, want);
}

// A socket whose sends fail while `failing` says so: a forward that the system refuses (a full
// buffer, a firewall rule, an unreachable network) must not stop or disturb the worker.
class FlakySendSocket final : public PacketSocket {
 public:
  explicit FlakySendSocket(std::vector<Datagram> script) : inner_(std::move(script)) {}
  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override {
    return inner_.receive(buf, cap, n, from);
  }
  // Refusal goes by content: a forward starting with "lost" fails, while answers and other data
  // reach the inner socket. A refused datagram is counted here and never enters sent().
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    const std::string bytes(reinterpret_cast<const char*>(data), n);
    if (bytes.starts_with("lost")) {
      ++refused;
      return false;
    }
    return inner_.send_to(data, n, to);
  }
  void close() override { inner_.close(); }
  const std::vector<Datagram>& sent() const { return inner_.sent; }
  int refused = 0;

 private:
  ScriptedSocket inner_;
};

TEST(RelaySvrLoop, RefusedForwardsAreLostQuietlyAndTheWorkerCarriesOn) {
  MemoryLog log;
  RelaySvr svr(Room{"r", {node("a", kA), node("b", kB)}}, 0, "k", "", 9000, log);
  // The lost datagrams sit before, between and after good ones and come from both nodes, so a
  // worker that stopped, or dropped a node after a failure, would miss one of the later sends.
  FlakySendSocket sock({{kA, "lost 1"},
                        {kB, "lost 2"},
                        {kA, "kept 1"},
                        {kA, "lost 3"},
                        {kA, control("{}")},  // an admitted node's control datagram: answered
                        {kB, "kept 2"}});
  EXPECT_EQ(svr.serve(sock).text(), "read udp4 127.0.0.1:9000: scripted failure")
      << "only the receive at the end of the script stops the loop";
  EXPECT_EQ(sock.refused, 3);
  // Three of the six datagrams are refused; the other three leave in arrival order, with the
  // answer to A's repeated request between the two forwards.
  std::vector<Datagram> want = {{kB, "kept 1"}, {kA, response(0)}, {kA, "kept 2"}};
  EXPECT_EQ(sock.sent(), want);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"addr is valid , it's a dup auth request"})
      << "a lost forward writes no line";
  EXPECT_EQ(svr.nodes().size(), 2u);
  EXPECT_EQ(svr.cur_room_id(), "r");
}

TEST(RelaySvrQueries, MembershipAndOtherAddressCompareAddressAndPort) {
  RelaySvr svr(0, "k", "", 9000);
  EXPECT_FALSE(svr.is_admitted(kA));
  EXPECT_EQ(svr.partner_of(kA), nullptr);
  const RelaySvr one(Room{"", {node("a", kA)}}, 0, "k", "", 9000);
  EXPECT_TRUE(one.is_admitted(kA));
  EXPECT_FALSE(one.is_admitted(kB));  // same IP, other port
  EXPECT_FALSE(one.is_admitted(addr(3, 5000)));  // same port, other IP
  // A node alone is not its own partner, which is why its data has nowhere to go.
  EXPECT_EQ(one.partner_of(kA), nullptr);
  // Both nodes share one IP here, so a partner search that compared only IPs would find nobody.
  const RelaySvr two(Room{"", {node("a", kA), node("b", kB)}}, 0, "k", "", 9000);
  ASSERT_NE(two.partner_of(kA), nullptr);
  EXPECT_EQ(*two.partner_of(kA), kB);
  EXPECT_EQ(*two.partner_of(kB), kA);
  // partner_of picks the first node whose address differs from the one given and does not check
  // membership: a stranger gets A. Callers have to ask is_admitted first.
  EXPECT_EQ(*two.partner_of(kStranger), kA);  // first in table order
}

TEST(RelaySvrWayOut, FailedReceiveLogsClosesThenLowersCounter) {
  MemoryLog log;
  RelaySvr svr(3, "k", "127.0.0.1", 9000, log);
  ScriptedSocket sock;
  CompletionCounter running;
  // run_bound lowers the counter without raising it, so whoever starts a worker must raise it
  // beforehand; 1 here goes back to 0.
  running.raise();
  svr.run_bound(sock, running);
  EXPECT_TRUE(sock.closed);
  EXPECT_EQ(completion_count(running), 0);
  std::vector<std::string> want = {
      "udp recv failed:  read udp4 127.0.0.1:9000: scripted failure",
      "exit 3 relay core process"};
  EXPECT_EQ(log.lines(), want);
}

// A stop asked for before the worker serves (or while it waits) ends it at its next wake-up,
// without handling what that receive brought: the scripted datagram is neither forwarded nor
// logged, and the way out is the usual one.
TEST(RelaySvrWayOut, RequestedStopEndsAtTheNextWakeWithoutHandlingTheBatch) {
  MemoryLog log;
  RelaySvr svr(Room{"r1", {node("a", kA), node("b", kB)}}, 4, "k", "127.0.0.1", 9000, log);
  ScriptedSocket sock({{kA, "data"}});
  CompletionCounter running;
  running.raise();
  EXPECT_FALSE(svr.stopped());
  // The request is made before run_bound and has to survive its start. The worker still makes one
  // receive, takes "data" from the script and then leaves without forwarding it to B.
  svr.request_stop();
  svr.run_bound(sock, running);
  EXPECT_TRUE(sock.closed);
  EXPECT_TRUE(sock.sent.empty());
  EXPECT_TRUE(svr.stopped());
  EXPECT_EQ(completion_count(running), 0);
  // The first line names the removal instead of a failed receive, so the log tells a requested
  // stop from a socket error.
  std::vector<std::string> want = {
      "relay service removed from the configuration: 127.0.0.1 9000",
      "exit 4 relay core process"};
  EXPECT_EQ(log.lines(), want);
}

// A real socket: a worker blocked in its receive is woken by request_stop from another thread.
TEST(RelaySvrWayOut, RequestedStopWakesAWorkerBlockedInItsReceive) {
  MemoryLog log;
  MemoryOutput out;
  // Port 0 lets the system choose a free port, so the test cannot collide with a port in use.
  RelaySvr svr(0, "k", "127.0.0.1", 0, log, out);
  CompletionCounter running;
  running.raise();
  Thread worker;
  // The lambda holds the service and the counter by reference, so both must outlive the thread.
  ASSERT_TRUE(Thread::start([&] { svr.run_worker(running); }, 0, &worker).ok());
  // Until the worker serves, a stop asked for now is taken at its first receive as well.
  for (int i = 0; i < 2000 && svr.counters().up.read() == 0; ++i) ::usleep(1000);
  // The loop above waits for "up" for about two seconds at least, then goes on regardless; the
  // result is the same either way, as a stop asked for early is not lost.
  svr.request_stop();
  std::vector<Thread::Id> stopped;
  EXPECT_TRUE(running.wait_stopped(&stopped));
  // The counter reaching zero says only that the worker is on its way out. Joining makes sure the
  // thread no longer touches the service or the log before they are read and destroyed.
  worker.join();
  EXPECT_TRUE(svr.stopped());
  EXPECT_EQ(log.lines().back(), "exit 0 relay core process");
}

// The key that admission compares changes for the next request; nodes admitted stay.
TEST(RelaySvrKey, NewKeyRefusesTheOldForNewNodesAndKeepsAdmittedOnes) {
  MemoryLog log;
  // A is placed in the table directly and never presents a key, so the change of key below has
  // nothing to check it against.
  RelaySvr svr(Room{"r1", {node("a", kA)}}, 0, "old", "127.0.0.1", 9000, log);
  svr.set_service_key("new");
  ScriptedSocket sock;
  // Builds the datagram by hand, with the 0xFF byte that marks a control datagram in front of the
  // JSON. handle_auth_request is given the whole datagram, that byte included.
  const auto request = [](std::string_view key) {
    return std::string("\xFF{\"cmd\":1,\"id\":\"b\",\"key\":\"") + std::string(key) +
           "\",\"roomid\":\"r1\",\"type\":1}";
  };
  const std::string old_req = request("old");
  svr.handle_auth_request(reinterpret_cast<const uint8_t*>(old_req.data()), old_req.size(), kB,
                          sock);
  EXPECT_EQ(svr.nodes().size(), 1u);
  const std::string new_req = request("new");
  // The same address asks again with the new key and gets in: the refusal before left nothing
  // behind that blocks it. The table grows from 1 to 2.
  svr.handle_auth_request(reinterpret_cast<const uint8_t*>(new_req.data()), new_req.size(), kB,
                          sock);
  EXPECT_EQ(svr.nodes().size(), 2u);
  EXPECT_TRUE(svr.is_admitted(kA));
  EXPECT_EQ(svr.counters().auth_responses[RELAY_RESULT_KEY_FAILED].read(), 1u);
  EXPECT_EQ(svr.counters().auth_responses[RELAY_RESULT_SUCCESS].read(), 1u);
}

// Holds 127.0.0.1:PORT so that a worker's bind to it fails.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  // Binds to port 0 and reads back the port the system chose. If either call fails, port stays 0,
  // which the test checks before using it.
  HeldPort() {
    sockaddr_in sa = NodeAddr::from_host(INADDR_LOOPBACK, 0).to_sockaddr();
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
  }
  // The socket has to stay open while the cases run; closing it frees the port and a worker could
  // then bind to it.
  ~HeldPort() { ::close(fd); }
};

TEST(RelaySvrStart, BindFailureWritesErrorLogsAndLowersCounter) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  const std::string in_use = std::to_string(held.port);
  struct Case {
    std::string ip;
    // Wide and signed so that bad ports arrive unchanged. Cut to 16 bits, 70000 would become 4464
    // and -1 would become 65535, and the bind might succeed.
    int64_t port;
    std::string want_exit;
  } cases[] = {
      {"127.0.0.1", 70000,
       "exit relay core process,  listen udp4 127.0.0.1:70000: bind: Invalid argument"},
      {"localhost", -1, "exit relay core process,  listen udp4 :-1: bind: Invalid argument"},
      {"127.0.0.1", held.port,
       "exit relay core process,  listen udp4 127.0.0.1:" + in_use + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_exit);
    MemoryLog log;
    MemoryOutput out;
    RelaySvr svr(0, "k", c.ip, c.port, log, out);
    CompletionCounter running;
    running.raise();
    // Runs on the test's own thread: with the bind refused there is no receive to wait in, so the
    // call returns by itself.
    svr.run_worker(running);
    EXPECT_EQ(completion_count(running), 0);
    std::vector<std::string> want = {"enter  0 relay core process", c.want_exit};
    EXPECT_EQ(log.lines(), want);
    // Standard output gets the error text alone, the same text the log line ends with.
    const std::string error_text = c.want_exit.substr(c.want_exit.find("listen udp4"));
    // The expected text starts at "listen udp4", dropping the log line's prefix; standard output
    // carries its own newline, which log lines do not.
    EXPECT_EQ(out.lines(), std::vector<std::string>{error_text + "\n"});
  }
}

}  // namespace

TEST(RelaySvrAnswer, SendsOneResponseToTheAddressGiven) {
  RelaySvr svr(0, "k", "", 9000);
  for (int result = 0; result <= 3; ++result) {
    ScriptedSocket sock;
    const NodeAddr to = addr(9, 1234);
    svr.send_auth_response(result, auth_description(result), sock, to);
    EXPECT_EQ(sock.sent, (std::vector<Datagram>{{to, response(result)}}));
    // The socket is new in each round but the service is shared, so a reading of 1 also shows that
    // no other result was counted in this slot.
    EXPECT_EQ(svr.counters().auth_responses[result].read(), 1u);
  }
  // A pair outside the four is written by the same writer, and counted nowhere.
  ScriptedSocket sock;
  svr.send_auth_response(7, "x", sock, addr(9, 1));
  EXPECT_EQ(sock.sent, (std::vector<Datagram>{{addr(9, 1), control(R"({"cmd":2,"result":7,"descript":"x"})")}}));
  for (int result = 0; result <= 3; ++result) {
    EXPECT_EQ(svr.counters().auth_responses[result].read(), 1u);
  }
}

// The counters after a pattern that reaches every outcome of the loop.
struct CounterFigures {
  // The expected values below are positional: forwarded datagrams and bytes, the three drop
  // reasons, the answers indexed by result code 0 to 3, then nodes and up.
  uint64_t forwarded_datagrams, forwarded_bytes, no_partner, unknown_sender, send_failed;
  uint64_t auth[4];
  uint64_t nodes, up;
  friend bool operator==(const CounterFigures&, const CounterFigures&) = default;
};

CounterFigures figures(const ServiceCounters& c) {
  // Keep this in the order of the struct's fields: they are all uint64_t, so two swapped entries
  // would still compile.
  return {c.forwarded_datagrams.read(),
          c.forwarded_bytes.read(),
          dropped_for(c, DropReason::kNoPartner),
          dropped_for(c, DropReason::kUnknownSender),
          dropped_for(c, DropReason::kSendFailed),
          {c.auth_responses[0].read(), c.auth_responses[1].read(), c.auth_responses[2].read(),
           c.auth_responses[3].read()},
          c.nodes.read(),
          c.up.read()};
}

// Lets gtest print readable figures when a comparison fails. It is found through the argument's
// type, so it must stay in the same namespace as CounterFigures.
std::ostream& operator<<(std::ostream& os, const CounterFigures& f) {
  return os << "fwd " << f.forwarded_datagrams << "/" << f.forwarded_bytes << "B drop "
            << f.no_partner << "," << f.unknown_sender << "," << f.send_failed << " auth "
            << f.auth[0] << "," << f.auth[1] << "," << f.auth[2] << "," << f.auth[3] << " nodes "
            << f.nodes << " up " << f.up;
}

// The values are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string join(std::string_view id, std::string_view key, std::string_view room = "r") {
  return control(R"({"cmd":1,"id":")" + std::string(id) + R"(","key":")" + std::string(key) +
                 R"(","roomid":")" + std::string(room) + R"("})");
}

// A socket that notes the service's "up" at every receive: what a scrape would see while the
// worker serves.
class UpWatchingSocket final : public PacketSocket {
 public:
  explicit UpWatchingSocket(const RelaySvr& svr) : svr_(svr) {}
  // Takes its reading from inside the serving loop, then fails so that the loop ends after this
  // one receive.
  Error receive(uint8_t*, size_t, size_t*, NodeAddr*) override {
    up_seen = svr_.counters().up.read();
    return Error::msg("read udp4 127.0.0.1:9000: scripted failure");
  }
  bool send_to(const uint8_t*, size_t, const NodeAddr&) override { return true; }
  void close() override {}
  // Starts at a value that "up" does not take in these tests, so a receive that never ran cannot
  // pass for a reading.
  uint64_t up_seen = 7;

 private:
  const RelaySvr& svr_;
};

// In the first case "hello", "abc" and the empty datagram make 3 forwards of 5 + 3 + 0 = 8 bytes.
// Result 0 is counted three times, for A, for B and for A's repeated request, and the other
// results once each. When sends fail, both nodes are still admitted (nodes reads 2) although their
// answers were refused, and only the two data datagrams count as send_failed.
TEST(RelaySvrCounters, EachOutcomeCountedOnce) {
  const NodeAddr kC = addr(3, 5000);
  struct Case {
    const char* name;
    std::vector<Datagram> script;
    bool fail_sends;
    CounterFigures want;
  } cases[] = {
      {"a pair joins and talks; every drop reason but a failed send; every answer",
       {{kA, join("a", "k")},
        {kA, "alone"},                         // no partner
        {kB, join("b", "wrong")},              // 2
        {kStranger, "who am i"},               // unknown sender
        {kStranger, ""},                       // unknown sender, empty
        {kB, join("b", "k")},                  // 0
        {kA, "hello"},                         // 5 bytes to B
        {kB, "abc"},                           // 3 bytes to A
        {kA, ""},                              // an empty datagram is forwarded too
        {kA, control("anything")},             // a repeated request: 0
        {kC, join("c", "k")},                  // 3: the room is full
        {kC, control("{not json")}},           // 1
       false,
       {3, 8, 1, 2, 0, {3, 1, 1, 1}, 2, 0}},
      {"a room switch empties the table: nodes falls back to 1",
       {{kA, join("a", "k")}, {kB, join("b", "k")}, {kC, join("c", "k", "other")}},
       false,
       {0, 0, 0, 0, 0, {3, 0, 0, 0}, 1, 0}},
      {"sends fail: forwards count as send_failed, answers are not counted",
       {{kA, join("a", "k")}, {kB, join("b", "k")}, {kA, "lost"}, {kB, "lost too"}},
       true,
       {0, 0, 0, 0, 2, {0, 0, 0, 0}, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLog log;
    RelaySvr svr(0, "k", "127.0.0.1", 9000, log);
    ScriptedSocket sock(c.script);
    sock.fail_sends = c.fail_sends;
    CompletionCounter wg;
    wg.raise();
    // run_bound rather than serve, so the way out is included and "up" is back at 0 when the
    // figures are read.
    svr.run_bound(sock, wg);
    EXPECT_EQ(figures(svr.counters()), c.want);
  }
}

TEST(RelaySvrCounters, UpWhileServingOnlyAndNeverAfterAFailedBind) {
  MemoryLog log;
  RelaySvr svr(0, "k", "127.0.0.1", 9000, log);
  EXPECT_EQ(svr.counters().up.read(), 0u);
  UpWatchingSocket sock(svr);
  CompletionCounter wg;
  wg.raise();
  svr.run_bound(sock, wg);
  EXPECT_EQ(sock.up_seen, 1u);
  EXPECT_EQ(svr.counters().up.read(), 0u);

  MemoryOutput out;
  RelaySvr unbound(0, "k", "127.0.0.1", 70000, log, out);
  // The counter can be raised again because the first worker has already brought it back to zero.
  wg.raise();
  unbound.run_worker(wg);
  EXPECT_EQ(unbound.counters().up.read(), 0u);
}

TEST(RelaySvrCounters, BlocksOfTwoServicesShareNoCacheLine) {
  // Alignment and size in whole 64-byte units mean that one service's last bytes and the next
  // one's first never fall in the same line, so workers on different cores do not slow each other
  // by counting.
  EXPECT_EQ(alignof(RelaySvr) % 64, 0u);
  EXPECT_EQ(sizeof(RelaySvr) % 64, 0u);
  // Allocated on the heap, where the alignment must hold too; the checks on the addresses below
  // show that each counter block starts on a 64-byte boundary.
  auto a = std::make_unique<RelaySvr>(0, "k", "", 1);
  auto b = std::make_unique<RelaySvr>(1, "k", "", 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&a->counters()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&b->counters()) % 64, 0u);
}
