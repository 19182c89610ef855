// relay-client against the real relay-server: both run as child processes, and the tests talk
// to them over 127.0.0.1 and through the client's standard streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <regex>

#include "client_process.hpp"
#include "harness.hpp"
#include "relay_version.hpp"

namespace client_e2e {
namespace {

using e2e::kMustHappen;
using e2e::kServiceKey;
using e2e::printable;
using e2e::RunningService;
using e2e::UdpNode;
using namespace std::string_literals;

const std::string kKey(kServiceKey);

std::vector<std::string> node_args(uint16_t service_port, const std::string& id,
                                   std::vector<std::string> more) {
  std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(service_port),
                                   "--id", id, "--room", "room-1", "--timeout", "0.5"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

::testing::AssertionResult admitted(const ClientProcess& c) {
  if (c.wait_for_err("result 0, \"success\": admitted to room")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not admitted; it said:\n" << c.err();
}

::testing::AssertionResult exits_with(ClientProcess& c, int code) {
  const std::optional<int> status = c.wait_for_exit();
  if (!status) return ::testing::AssertionFailure() << "still running; it said:\n" << c.err();
  if (!e2e::exited_with(status, code)) {
    return ::testing::AssertionFailure()
           << e2e::describe_status(*status) << ", expected exit " << code << "; it said:\n"
           << c.err();
  }
  return ::testing::AssertionSuccess();
}

// The key never shows, in a client's output or in the server's.
void expect_no_key(const ClientProcess& c, const std::string& key) {
  EXPECT_EQ(c.out().find(key), std::string::npos) << "standard output shows the key";
  EXPECT_EQ(c.err().find(key), std::string::npos) << "standard error shows the key";
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ready()) << service_.server().err(); }
  void TearDown() override { service_.finish(); }
  uint16_t port() const { return service_.port(); }
  RunningService service_;
};

TEST_F(ClientE2E, StdioRelaysTextBothWaysByteForByte) {
  // The first node must be in the room before the second sends: the relay drops the data of a
  // node that is alone.
  ClientProcess b(node_args(port(), "bob", {"--stdio", "--type", "consumer"}), kKey);
  ASSERT_TRUE(admitted(b));
  ClientProcess a(node_args(port(), "alice", {"--stdio"}), kKey);
  ASSERT_TRUE(admitted(a));

  const std::string text =
      "first line\n\n\tindented, \"quoted\" and \\ back\n"
      "caf\xC3\xA9 \xE2\x9C\x93 and a zero byte \0 inside\n"s +
      "  trailing blanks  \r\n" + std::string(1500, 'L') + "\n";
  a.write_stdin(text);
  ASSERT_TRUE(b.wait_for_out_size(text.size())) << b.err();

  const std::string reply = "reply 1\nreply 2\nlast without line end";
  b.write_stdin(reply);
  b.close_stdin();  // the last line goes out at the end of input
  ASSERT_TRUE(a.wait_for_out_size(reply.size())) << a.err();
  ASSERT_TRUE(exits_with(b, 0));
  a.close_stdin();
  ASSERT_TRUE(exits_with(a, 0));

  EXPECT_EQ(printable(b.out()), printable(text));
  EXPECT_EQ(printable(a.out()), printable(reply));
  // 6 lines, of which the long one (1501 bytes with its line end) went out in two pieces.
  EXPECT_NE(a.err().find("stopping: sent 7, received 3, refused 0"), std::string::npos)
      << a.err();
  EXPECT_NE(a.err().find("goes out in pieces"), std::string::npos) << a.err();
  expect_no_key(a, kKey);
  expect_no_key(b, kKey);
}

TEST_F(ClientE2E, RefusalsAndSilenceEndTheClientWithAReason) {
  // Two nodes that fill the room, for the case of a full room.
  UdpNode first;
  UdpNode second;
  ASSERT_TRUE(service_.admit(first, "first", "full-room"));
  ASSERT_TRUE(service_.admit(second, "second", "full-room"));
  const HeldPort silent;  // nothing listens there
  const uint16_t silent_port = silent.port();

  struct Case {
    const char* name;
    uint16_t port;
    std::string room;
    std::string key;
    int exit_code;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"wrong key", port(), "room-1", "not-the-key", 3,
       {"result 2, \"check secret key failed\"", "check RELAY_KEY"}},
      {"key in another letter case", port(), "room-1", "S3CR3T-key", 3,
       {"\"check secret key failed\""}},
      {"room full", port(), "full-room", kKey, 3,
       {"result 3, \"reached maximum capacity(2)\"", "already holds two nodes",
        "a previous run of this node from another address", "or restart the relay",
        "Do not move only this node to another room"}},
      {"no server", silent_port, "room-1", kKey, 4,
       {"attempt 2 of 3", "no answer from 127.0.0.1:" + std::to_string(silent_port) +
                              " after 3 auth requests", "start relay-server"}},
  };
  for (const Case& c : cases) {
    service_.add_secret(c.key);
    std::vector<std::string> args = node_args(c.port, "third", {"--stdio", "--retries", "2"});
    args[5] = c.room;
    ClientProcess client(args, c.key);
    ASSERT_TRUE(exits_with(client, c.exit_code)) << c.name;
    for (const std::string& part : c.said) {
      EXPECT_NE(client.err().find(part), std::string::npos)
          << c.name << ": no \"" << part << "\" in:\n" << client.err();
    }
    EXPECT_EQ(client.out(), "") << c.name;
    expect_no_key(client, c.key);
  }
}

TEST_F(ClientE2E, BridgeCarriesDatagramsBothWays) {
  e2e::TempDir dir;
  const std::string key_file = dir.write("key", kKey + "\n");
  ::chmod(key_file.c_str(), 0600);

  ClientProcess x(node_args(port(), "x", {"--bridge", "0", "--key-file", key_file}),
                  std::nullopt);
  ASSERT_TRUE(admitted(x));
  ClientProcess y(node_args(port(), "y", {"--bridge", "0"}), kKey);
  ASSERT_TRUE(admitted(y));
  // The bridge announces its port after the admission, in one line that ends like this.
  ASSERT_TRUE(x.wait_for_err("at the address it sent from\n")) << x.err();
  ASSERT_TRUE(y.wait_for_err("at the address it sent from\n")) << y.err();
  const uint16_t x_port = announced_bridge_port(x.err());
  const uint16_t y_port = announced_bridge_port(y.err());
  ASSERT_NE(x_port, 0) << x.err();
  ASSERT_NE(y_port, 0) << y.err();

  UdpNode p;  // the program behind x
  UdpNode q;  // the program behind y
  // q speaks first, so that y knows where to deliver; x has no program yet and counts a drop.
  q.send_to(y_port, "hello from q");
  ASSERT_TRUE(x.wait_for_err("no program has sent to 127.0.0.1:" + std::to_string(x_port)))
      << x.err();

  const std::string payloads[] = {"hello from p", "\0binary\x01\xFE"s, std::string(1500, 'B'),
                                  "x"};
  for (const std::string& payload : payloads) {
    p.send_to(x_port, payload);
    const std::optional<e2e::Datagram> at_q = q.receive(kMustHappen);
    ASSERT_TRUE(at_q) << "p -> q, " << payload.size() << " bytes\n" << y.err();
    EXPECT_EQ(printable(at_q->bytes), printable(payload));
    EXPECT_EQ(at_q->from_port, y_port) << "delivered from the bridge port";

    q.send_to(y_port, payload);
    const std::optional<e2e::Datagram> at_p = p.receive(kMustHappen);
    ASSERT_TRUE(at_p) << "q -> p, " << payload.size() << " bytes\n" << x.err();
    EXPECT_EQ(printable(at_p->bytes), printable(payload));
    EXPECT_EQ(at_p->from_port, x_port);
  }

  // A datagram whose first byte is 0xFF is refused and counted, and the next one still passes.
  p.send_to(x_port, "\xFFnot data");
  ASSERT_TRUE(x.wait_for_err("refused so far: 1")) << x.err();
  EXPECT_NE(x.err().find("not sent: a datagram of 9 bytes begins with the byte 0xFF"),
            std::string::npos)
      << x.err();
  // Longer than the relay carries: refused as well, never sent cut.
  p.send_to(x_port, std::string(1501, 'C'));
  ASSERT_TRUE(x.wait_for_err("refused so far: 2")) << x.err();
  p.send_to(x_port, "after the refusals");
  const std::optional<e2e::Datagram> next = q.receive(kMustHappen);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, "after the refusals");
  EXPECT_TRUE(e2e::receives_nothing(q));

  x.stop();
  y.stop();
  ASSERT_TRUE(exits_with(x, 0));
  EXPECT_NE(x.err().find("stopping: sent 5, received 5, refused 2, undeliverable 1"),
            std::string::npos)
      << x.err();
  expect_no_key(x, kKey);
  expect_no_key(y, kKey);
}

// --deliver: a program that only receives gets the other node's datagrams without sending
// first, and a stray sender to the bridge port does not redirect them.
TEST_F(ClientE2E, BridgeDeliversToAFixedAddress) {
  UdpNode receiver;  // never sends
  UdpNode stray;
  UdpNode peer;
  ASSERT_TRUE(service_.admit(peer, "peer", "room-1"));
  ClientProcess x(node_args(port(), "x",
                            {"--bridge", "0", "--deliver",
                             "127.0.0.1:" + std::to_string(receiver.port())}),
                  kKey);
  ASSERT_TRUE(admitted(x));
  ASSERT_TRUE(x.wait_for_err("and the other node's datagrams go to 127.0.0.1:" +
                             std::to_string(receiver.port()) + "\n"))
      << x.err();
  EXPECT_NE(x.err().find("socket buffers (asked for 4 MiB each): bridge port "), std::string::npos)
      << x.err();
  const uint16_t x_port = announced_bridge_port(x.err());
  ASSERT_NE(x_port, 0) << x.err();

  peer.send_to(port(), "first, before anyone sent");
  std::optional<e2e::Datagram> got = receiver.receive(kMustHappen);
  ASSERT_TRUE(got) << x.err();
  EXPECT_EQ(got->bytes, "first, before anyone sent");

  stray.send_to(x_port, "stray");  // still carried to the other node
  got = peer.receive(kMustHappen);
  ASSERT_TRUE(got) << x.err();
  EXPECT_EQ(got->bytes, "stray");
  peer.send_to(port(), "second");
  got = receiver.receive(kMustHappen);
  ASSERT_TRUE(got) << x.err();
  EXPECT_EQ(got->bytes, "second");
  EXPECT_TRUE(e2e::receives_nothing(stray));
  EXPECT_EQ(x.err().find("now go to"), std::string::npos) << x.err();
}

// --rate spaces the datagrams: never faster than asked (a lower bound on the time taken, which
// no load on the machine can break), none lost or reordered, and the input's end waits for the
// queue.
TEST_F(ClientE2E, StdioRatePacesDatagrams) {
  struct Case {
    const char* rate;
    int lines;  // of 100 bytes each
    // The last datagram cannot leave earlier than this after the input was written: (lines - 1)
    // times the spacing, less the 5 ms by which pacing may catch up with its schedule.
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {{"20", 6, std::chrono::milliseconds(245)},
                        {"2k", 5, std::chrono::milliseconds(195)}};
  for (const Case& c : cases) {
    // A room per case: the switch empties the room of the case before.
    const std::string room = std::string("rate-") + c.rate;
    UdpNode peer;
    ASSERT_TRUE(service_.admit(peer, "peer", room));
    std::vector<std::string> args = node_args(port(), "s", {"--stdio", "--rate", c.rate});
    args[5] = room;
    ClientProcess s(args, kKey);
    ASSERT_TRUE(admitted(s));
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += std::string(98, 'a' + i) + "-\n";
    const auto written = std::chrono::steady_clock::now();
    s.write_stdin(text);
    s.close_stdin();
    for (int i = 0; i < c.lines; ++i) {
      const std::optional<e2e::Datagram> got = peer.receive(kMustHappen);
      ASSERT_TRUE(got) << c.rate << ", line " << i << "\n" << s.err();
      EXPECT_EQ(got->bytes, std::string(98, 'a' + i) + "-\n") << c.rate;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - written, c.at_least) << c.rate;
    ASSERT_TRUE(exits_with(s, 0));
    EXPECT_NE(s.err().find("stopping: sent " + std::to_string(c.lines)), std::string::npos)
        << s.err();
  }
}

// A flood of refused datagrams gives a few lines, not one each: the first in full, the rest
// summed up once a second, and the totals at exit.
TEST_F(ClientE2E, RefusalMessagesAreThrottled) {
  UdpNode peer;
  ASSERT_TRUE(service_.admit(peer, "peer", "room-1"));
  ClientProcess x(node_args(port(), "x", {"--bridge", "0"}), kKey);
  ASSERT_TRUE(admitted(x));
  ASSERT_TRUE(x.wait_for_err("at the address it sent from\n")) << x.err();
  const uint16_t x_port = announced_bridge_port(x.err());
  UdpNode program;
  for (int i = 0; i < 300; ++i) program.send_to(x_port, "\xFF flood");
  program.send_to(x_port, "then data");
  const std::optional<e2e::Datagram> got = peer.receive(kMustHappen);
  ASSERT_TRUE(got) << x.err();
  EXPECT_EQ(got->bytes, "then data");
  x.stop();
  ASSERT_TRUE(exits_with(x, 0));
  const std::string err = x.err();
  size_t lines = 0;
  for (size_t at = err.find("not sent: "); at != std::string::npos;
       at = err.find("not sent: ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 2u) << err;   // the first in full, and at least one sum
  EXPECT_LE(lines, 10u) << err;  // one a second at most, after the first
  EXPECT_NE(err.find("more datagrams that began with the byte 0xFF (refused so far: 300)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stopping: sent 1, received 0, refused 300"), std::string::npos) << err;
}

TEST_F(ClientE2E, StdioRefusesAndCountsMarkerLines) {
  UdpNode peer;
  ASSERT_TRUE(service_.admit(peer, "peer", "room-1"));
  ClientProcess c(node_args(port(), "c", {"--stdio"}), kKey);
  ASSERT_TRUE(admitted(c));

  c.write_stdin("\xFF{\"cmd\":1}\nfine\n\xFF\n");
  c.close_stdin();
  ASSERT_TRUE(exits_with(c, 0));
  const std::optional<e2e::Datagram> got = peer.receive(kMustHappen);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "fine\n");
  EXPECT_TRUE(e2e::receives_nothing(peer));
  EXPECT_NE(c.err().find("not sent: a datagram of 11 bytes begins with the byte 0xFF"),
            std::string::npos)
      << c.err();
  EXPECT_NE(c.err().find("refused so far: 2"), std::string::npos) << c.err();
  EXPECT_NE(c.err().find("stopping: sent 1, received 0, refused 2"), std::string::npos)
      << c.err();
}

// Keepalives are zero-length data datagrams: the relay forwards them without a log line, the
// receiving client consumes them; the auth request goes out only at the --reauth interval, and
// its answers are consumed too.
TEST_F(ClientE2E, KeepalivesAreQuietAndNeverDelivered) {
  UdpNode peer;
  ASSERT_TRUE(service_.admit(peer, "peer", "room-1"));
  const std::string dup = "addr is valid , it's a dup auth request";
  ClientProcess c(node_args(port(), "c", {"--stdio", "--keepalive", "0.05", "--reauth", "1"}),
                  kKey);
  ASSERT_TRUE(admitted(c));
  int empties = 0;
  while (empties < 6) {
    const std::optional<e2e::Datagram> got = peer.receive(kMustHappen);
    ASSERT_TRUE(got) << c.err();
    ASSERT_EQ(got->bytes, "") << "only keepalives go out while stdin is quiet";
    ++empties;
  }
  // Six keepalives took at least 0.3 s; at most one auth request can have gone out meanwhile.
  size_t dups = 0;
  for (const std::string& body : service_.server().log_bodies()) dups += body == dup;
  EXPECT_LE(dups, 1u);
  ASSERT_TRUE(service_.server().wait_for_log_count(dup, 2)) << "the --reauth request";

  peer.send_to(port(), "");  // the peer's keepalive
  peer.send_to(port(), "data after keepalives\n");
  ASSERT_TRUE(c.wait_for_out_size(22)) << c.err();
  ASSERT_TRUE(service_.server().wait_for_log_count(dup, 3));
  EXPECT_EQ(printable(c.out()), "data after keepalives\\x0a");
  EXPECT_EQ(c.err().find("no answer to the last auth request"), std::string::npos) << c.err();
}

// A client that hears nothing from the other node for 2 x --keepalive + 1 s sends its auth
// request at once, long before --reauth: here the relay restarted meanwhile and forgot both.
TEST(ClientSilence, RejoinsARestartedRelayBeforeTheReauthInterval) {
  e2e::TempDir dir;
  uint16_t port = 0;
  auto server = start_relay_on_free_port(dir, &port);
  ASSERT_TRUE(server);
  ClientProcess c(node_args(port, "c", {"--stdio", "--keepalive", "0.1", "--reauth", "600"}),
                  kKey);
  ASSERT_TRUE(admitted(c));
  server->stop();
  server = start_relay(dir, port);
  ASSERT_TRUE(server);
  // Alone in the room, it has no other node to miss, and asks without saying so.
  ASSERT_TRUE(server->wait_for_log("check secret key success , add  c")) << c.err();
  EXPECT_EQ(c.err().find("nothing from the other node"), std::string::npos) << c.err();
  UdpNode peer;
  ASSERT_TRUE(e2e::expect_answer(port, peer, e2e::auth_request(kServiceKey, "peer", "room-1"),
                                 e2e::kAuthSuccess));
  peer.send_to(port, "after the restart\n");
  ASSERT_TRUE(c.wait_for_out_size(18)) << c.err();
  EXPECT_EQ(c.out(), "after the restart\n");
}

// Both nodes of a pair send through a relay that is killed and started again on the same
// port, at the default client options: data flows both ways again within seconds of the new
// relay being up (the bound here is generous; bench/restart_bench.py measures the figure). A
// "Timing" suite: it runs alone.
TEST(ClientRestartTiming, AnActivePairResumesBothWaysSoonAfterARelayRestart) {
  e2e::TempDir dir;
  uint16_t port = 0;
  auto server = start_relay_on_free_port(dir, &port);
  ASSERT_TRUE(server);
  const auto args = [&](const std::string& id) {
    return std::vector<std::string>{"--server", "127.0.0.1:" + std::to_string(port), "--id",
                                    id, "--room", "room-1", "--stdio"};
  };
  ClientProcess a(args("a"), kKey);
  ASSERT_TRUE(admitted(a));
  ClientProcess b(args("b"), kKey);
  ASSERT_TRUE(admitted(b));

  // Each sends a line every 20 ms until `done` holds or `limit` passes; true when it held.
  int sent = 0;
  const auto send_until = [&](auto done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      ++sent;
      a.write_stdin("a" + std::to_string(sent) + "\n");
      b.write_stdin("b" + std::to_string(sent) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the traffic
    }
    return done();
  };
  ASSERT_TRUE(send_until([&] { return !a.out().empty() && !b.out().empty(); }, kMustHappen))
      << a.err() << b.err();

  ::kill(server->pid(), SIGKILL);
  ASSERT_TRUE(server->wait_for_exit().has_value());
  server.reset();
  {
    // Down for half a second, the port held meanwhile (still refusing datagrams) so that no
    // other test takes it.
    const HeldPort down(port);
    ASSERT_TRUE(down.held());
    send_until([] { return false; }, std::chrono::milliseconds(500));
  }
  server = start_relay(dir, port);
  ASSERT_TRUE(server);
  const auto up = std::chrono::steady_clock::now();
  const size_t a_seen = a.out().size();
  const size_t b_seen = b.out().size();
  ASSERT_TRUE(send_until([&] { return a.out().size() > a_seen && b.out().size() > b_seen; },
                         std::chrono::seconds(15)))
      << "a:\n" << a.err() << "b:\n" << b.err();
  const auto took = std::chrono::steady_clock::now() - up;
  EXPECT_LT(took, std::chrono::seconds(10));
  // The new relay logs each datagram from a node it does not know yet: a quick rejoin keeps
  // that to a short burst (a minute-long outage at this pace would log thousands).
  EXPECT_LT(server->log_bodies().size(), 500u);
  a.close_stdin();
  b.close_stdin();
  ASSERT_TRUE(exits_with(a, 0));
  ASSERT_TRUE(exits_with(b, 0));
}

// A node whose address changed while its room was full (here: an impostor with its ID holds the
// room from another address, as an old NAT mapping would) is refused with result code 3 at its
// next auth request. Having been admitted in this run, it empties the room through its eviction
// room, joins again and carries data once its partner has returned.
TEST_F(ClientE2E, AdmittedNodeRecoversFromARebinding) {
  ClientProcess c(node_args(port(), "c", {"--stdio", "--keepalive", "0.05", "--reauth", "0.2"}),
                  kKey);
  ASSERT_TRUE(admitted(c));
  UdpNode partner;
  ASSERT_TRUE(service_.admit(partner, "partner", "room-1"));

  // The relay forgets c's address: a room switch empties the table, then "c" joins from
  // another address and the partner comes back, so room-1 is full without c's real address.
  UdpNode switcher;
  UdpNode old_c;
  ASSERT_TRUE(service_.admit(switcher, "switcher", "room-2"));
  ASSERT_TRUE(service_.admit(old_c, "c", "room-1"));
  ASSERT_TRUE(service_.admit(partner, "partner", "room-1"));

  ASSERT_TRUE(c.wait_for_err("recovered: rejoined room \"room-1\" as node \"c\"")) << c.err();
  EXPECT_NE(c.err().find("switching the service to room \"evict.c."), std::string::npos)
      << c.err();
  EXPECT_TRUE(service_.server().wait_for_log_matching(
      std::regex("new roomid  evict\\.c\\.[0-9a-f]{16} clean all nodes, old roomid  room-1")));
  // The partner returns with its next auth request, and data flows both ways again.
  ASSERT_TRUE(service_.admit(partner, "partner", "room-1"));
  partner.send_to(port(), "after the recovery\n");
  ASSERT_TRUE(c.wait_for_out_size(19)) << c.err();
  EXPECT_EQ(c.out(), "after the recovery\n");
  c.write_stdin("back to the partner\n");
  const std::optional<e2e::Datagram> got = partner.receive(kMustHappen);
  ASSERT_TRUE(got) << c.err();
  EXPECT_EQ(got->bytes, "back to the partner\n");
  c.close_stdin();
  ASSERT_TRUE(exits_with(c, 0));
  expect_no_key(c, kKey);
}

// The order in which a partner's rebinding once cost two minutes, at the default timers: the
// partner, heard every 250 ms, falls silent (its NAT gave it a new port); the client asks
// first, and the relay, still holding both, answers it as a duplicate. Then the partner's
// recovery from its new address empties the room. The client, silent on, asks again 5 s into
// the silence and rejoins, long before its --reauth interval of 120 s.
TEST_F(ClientE2E, RejoinsSoonAfterAPartnersRecoveryEmptiedTheRoom) {
  ClientProcess c({"--server", "127.0.0.1:" + std::to_string(port()), "--id", "c", "--room",
                   "room-1", "--stdio"},
                  kKey);
  ASSERT_TRUE(admitted(c));
  UdpNode partner;
  ASSERT_TRUE(service_.admit(partner, "partner", "room-1"));
  for (int i = 0; i < 4; ++i) {
    partner.send_to(port(), "p\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the pace of the traffic
  }
  ASSERT_TRUE(c.wait_for_out_size(8)) << c.err();
  ASSERT_TRUE(c.wait_for_err("nothing from the other node for")) << c.err();
  ASSERT_TRUE(service_.server().wait_for_log("addr is valid , it's a dup auth request"));

  // The partner's recovery, as relay-client makes it: its eviction room, then its room again.
  UdpNode evictor;
  UdpNode rebound;
  ASSERT_TRUE(service_.admit(evictor, "partner", "evict.partner.0123456789abcdef"));
  ASSERT_TRUE(service_.admit(rebound, "partner", "room-1"));
  ASSERT_TRUE(service_.server().wait_for_log_count("check secret key success , add  c", 2,
                                                   std::chrono::seconds(10)))
      << c.err();
  rebound.send_to(port(), "after the recovery\n");
  ASSERT_TRUE(c.wait_for_out_size(8 + 19)) << c.err();
  c.write_stdin("back\n");
  std::optional<e2e::Datagram> got;
  do {
    got = rebound.receive(kMustHappen);
  } while (got && got->bytes.empty());  // keepalives
  ASSERT_TRUE(got) << c.err();
  EXPECT_EQ(got->bytes, "back\n");
  c.close_stdin();
  ASSERT_TRUE(exits_with(c, 0));
}

// A probe changes nothing at the relay: a pair keeps relaying through the same service while
// probes run, no room switch or admission shows in the log, and each probe reports the answer.
TEST_F(ClientE2E, ProbeAnswersWithoutTouchingTheRoom) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(service_.admit(a, "a", "room-1"));
  ASSERT_TRUE(service_.admit(b, "b", "room-1"));
  const size_t mark = service_.server().log_mark();
  const std::regex answered("relay 127\\.0\\.0\\.1:" + std::to_string(port()) +
                            " answered in [0-9]+(\\.[0-9]+)? ms\n");
  for (int round = 0; round < 3; ++round) {
    ClientProcess probe({"--probe", "--server", "127.0.0.1:" + std::to_string(port())},
                        std::nullopt);
    ASSERT_TRUE(exits_with(probe, 0)) << "round " << round;
    EXPECT_TRUE(std::regex_match(probe.out(), answered)) << probe.out();
    EXPECT_EQ(probe.err(), "");
    ASSERT_TRUE(service_.expect_relayed(a, b, "a to b, round " + std::to_string(round)));
    ASSERT_TRUE(service_.expect_relayed(b, a, "b to a, round " + std::to_string(round)));
  }
  for (const std::string& body : service_.server().log_bodies_since(mark)) {
    EXPECT_EQ(body.find("check secret key success"), std::string::npos) << body;
    EXPECT_EQ(body.find("new roomid"), std::string::npos) << body;
    EXPECT_EQ(body.find("maximum capacity"), std::string::npos) << body;
  }

  // Nothing listens: the probe says so and fails, after 1 + --retries probes.
  const HeldPort held;
  const uint16_t silent = held.port();
  ClientProcess dead({"--probe", "--server", "127.0.0.1:" + std::to_string(silent), "--timeout",
                      "0.1", "--retries", "1"},
                     std::nullopt);
  ASSERT_TRUE(exits_with(dead, 4));
  EXPECT_EQ(dead.out(), "");
  EXPECT_NE(dead.err().find("no answer from 127.0.0.1:" + std::to_string(silent) +
                            " to 2 probes"),
            std::string::npos)
      << dead.err();
  EXPECT_NE(dead.err().find("nothing listens at that port"), std::string::npos) << dead.err();
}

TEST(ClientVersion, PrintsTheProjectVersion) {
  ClientProcess c({"--version"}, std::nullopt);
  ASSERT_TRUE(exits_with(c, 0));
  EXPECT_EQ(c.out(), std::string("relay-client ") + RELAY_VERSION + "\n");
}

// The auth request is sent again while no answer comes: a client started before its server
// joins once the server is up.
TEST(ClientRetry, JoinsAServerThatStartsLate) {
  HeldPort held;  // until the server binds it
  const uint16_t port = held.port();
  ClientProcess c(node_args(port, "early", {"--stdio", "--timeout", "0.1", "--retries", "100"}),
                  kKey);
  ASSERT_TRUE(c.wait_for_err("attempt 2 of 101")) << c.err();

  e2e::TempDir dir;
  held.release();
  const auto server = start_relay(dir, port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(admitted(c));
  c.close_stdin();
  EXPECT_TRUE(exits_with(c, 0));
}

}  // namespace
}  // namespace client_e2e
