// relay-client in what surrounds it: closed or unread standard streams, a key that is empty,
// a --deliver that would loop, something at --server that is no relay, a node alone in its
// room. Each case runs the real program, against the real server where a relay is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "client_process.hpp"
#include "harness.hpp"

namespace client_e2e {
namespace {

using e2e::kMustHappen;
using e2e::kMustNotHappen;
using e2e::kServiceKey;
using e2e::printable;
using e2e::RunningService;
using e2e::UdpNode;

const std::string kKey(kServiceKey);

// What answers at --server.
enum class Peer { kRelay, kGarbage };

// Answers every datagram that reaches it with bytes that no relay sends (a control datagram of
// escape sequences), until it goes.
class GarbageAnswerer {
 public:
  GarbageAnswerer()
      : thread_([this] {
          while (!stop_) {
            if (const std::optional<e2e::Datagram> got = node_.receive(e2e::Millis(50))) {
              node_.send_to(got->from_port, "\xFF\x1b[2K\x1b[1A\r\x07 not json");
            }
          }
        }) {}
  ~GarbageAnswerer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return node_.port(); }

 private:
  UdpNode node_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

e2e::ChildOptions stdout_unread() {
  e2e::ChildOptions o;
  o.stdout_unread = true;
  return o;
}

e2e::ChildOptions output_closed() {
  e2e::ChildOptions o;
  o.close_stdout = true;
  o.close_stderr = true;
  return o;
}

struct Case {
  const char* name;
  Peer peer;
  std::vector<std::string> args;  // after --server
  std::optional<std::string> key;
  e2e::ChildOptions streams;
  // Once this shows in the client's standard error, or in the server's log, the test stops
  // the client (SIGTERM); otherwise it must end by itself within kMustHappen.
  std::string stop_once_said;
  std::string stop_once_logged;
  int exit_code;
  std::vector<std::string> said;
  std::vector<std::string> not_said;
};

TEST(ClientSurroundings, EachCaseEndsOrGoesOnAsItShould) {
  RunningService service;
  ASSERT_TRUE(service.ready()) << service.server().err();
  GarbageAnswerer garbage;
  e2e::TempDir dir;
  const std::string empty_key_file = dir.write("empty-key", "");
  ASSERT_EQ(::chmod(empty_key_file.c_str(), 0600), 0);
  HeldPort bridge;  // a free port for the bridge, let go so that nothing but a refusal stops it
  bridge.release();
  const std::string bridge_port = std::to_string(bridge.port());
  const HeldPort deliver;  // held: nothing is delivered there in these cases
  const std::string deliver_to = "127.0.0.1:" + std::to_string(deliver.port());
  const std::vector<std::string> node = {"--id", "c", "--room", "room-1", "--timeout", "0.5"};
  const auto with = [&node](std::vector<std::string> more) {
    more.insert(more.begin(), node.begin(), node.end());
    return more;
  };

  const Case cases[] = {
      {"--deliver to the bridge's own port", Peer::kRelay,
       with({"--bridge", bridge_port, "--deliver", "127.0.0.1:" + bridge_port}), kKey, {}, "",
       "", 2, {"--deliver 127.0.0.1:" + bridge_port + " is the bridge's own address"}, {}},
      {"the start message names --deliver", Peer::kRelay,
       with({"--bridge", "0", "--deliver", deliver_to}), kKey, {}, "bridging 127.0.0.1:", "", 0,
       {"and the other node's datagrams go to " + deliver_to}, {"at the address it sent from"}},
      {"an empty RELAY_KEY", Peer::kRelay, with({"--stdio"}), "", {}, "", "", 2,
       {"the key is empty: RELAY_KEY is set to nothing"}, {"result"}},
      {"an empty key file", Peer::kRelay, with({"--stdio", "--key-file", empty_key_file}),
       std::nullopt, {}, "", "", 2, {"the key file " + empty_key_file + " is empty"}, {"result"}},
      {"something that answers garbage", Peer::kGarbage, with({"--stdio", "--retries", "1"}),
       kKey, {}, "", "", 4,
       {"after 2 auth requests", "something there answers, but not as relay-server does",
        "datagrams that are no auth response", "\\x1b"},
       {"relay-server runs there"}},
      {"a probe of something that answers garbage", Peer::kGarbage,
       {"--probe", "--timeout", "0.5"}, std::nullopt, {}, "", "", 4,
       {"something there answers, but not as relay-server does"},
       {"the relay is down"}},
      {"a node alone in its room misses no other node", Peer::kRelay,
       with({"--stdio", "--keepalive", "0.1"}), kKey, {}, "",
       "addr is valid , it's a dup auth request", 0, {"admitted to room"},
       {"nothing from the other node"}},
      {"a probe whose standard output has no reader", Peer::kRelay,
       {"--probe", "--timeout", "0.5"}, std::nullopt, stdout_unread(), "", "", 1,
       {"cannot write to standard output"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t server_port = c.peer == Peer::kRelay ? service.port() : garbage.port();
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(server_port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t log_mark = service.server().log_mark();
    ClientProcess client(args, c.key, c.streams);
    if (!c.stop_once_said.empty()) {
      ASSERT_TRUE(client.wait_for_err(c.stop_once_said)) << client.err();
      client.stop();
    } else if (!c.stop_once_logged.empty()) {
      ASSERT_TRUE(service.server().wait_for_log(c.stop_once_logged, kMustHappen, log_mark))
          << client.err();
      client.stop();
    }
    const std::optional<int> status = client.wait_for_exit(kMustHappen);
    ASSERT_TRUE(status) << "still running after 5 s; it said:\n" << client.err();
    EXPECT_TRUE(e2e::exited_with(status, c.exit_code))
        << e2e::describe_status(*status) << ", expected exit " << c.exit_code << "; it said:\n"
        << client.err();
    for (const std::string& part : c.said) {
      EXPECT_NE(client.err().find(part), std::string::npos)
          << "no \"" << part << "\" in:\n" << client.err();
    }
    for (const std::string& part : c.not_said) {
      EXPECT_EQ(client.err().find(part), std::string::npos)
          << "\"" << part << "\" in:\n" << client.err();
    }
    // Whatever a peer sent, no byte of it moves a terminal's cursor: only line ends are raw.
    for (const char ch : client.err()) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE((u >= 0x20 && u < 0x7F) || u == '\n') << "raw byte " << int(u) << " in:\n"
                                                         << printable(client.err());
    }
    EXPECT_EQ(client.err().find(kKey), std::string::npos);
  }
  service.finish();
}

// With standard output and standard error closed at start, the relay socket must not take
// either: the client's own messages (its admission, its counters) would otherwise go to the
// other node as data, and a bridged program would take them for its own datagrams.
TEST(ClientSurroundings, ClosedStandardStreamsSendThePartnerNoneOfTheClientsMessages) {
  RunningService service;
  ASSERT_TRUE(service.ready()) << service.server().err();
  UdpNode partner;
  ASSERT_TRUE(service.admit(partner, "partner", "room-1"));  // first, so it hears everything

  ClientProcess c({"--server", "127.0.0.1:" + std::to_string(service.port()), "--id", "c",
                   "--room", "room-1", "--stdio"},
                  kKey, output_closed());
  ASSERT_TRUE(service.server().wait_for_log("check secret key success , add  c"));
  c.write_stdin("payload\n");
  c.close_stdin();  // the client says what it carried, and ends
  const std::optional<int> status = c.wait_for_exit(kMustHappen);
  ASSERT_TRUE(status);
  EXPECT_TRUE(e2e::exited_with(status, 0)) << e2e::describe_status(*status);

  // Everything the partner got: the payload, perhaps keepalives, nothing else.
  std::vector<std::string> got;
  while (const std::optional<e2e::Datagram> d = partner.receive(kMustNotHappen)) {
    if (!d->bytes.empty()) got.push_back(d->bytes);
  }
  ASSERT_FALSE(got.empty()) << "the payload did not arrive";
  for (const std::string& bytes : got) {
    EXPECT_EQ(bytes, "payload\n") << "the partner got " << printable(bytes);
  }
  service.finish();
}

}  // namespace
}  // namespace client_e2e
