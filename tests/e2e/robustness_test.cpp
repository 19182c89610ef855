// The real server against what surrounds it: a log reader that goes away, standard descriptors
// closed at start, peer texts that a terminal would act on. Each case is what an operator or an
// attacker can do from outside; the server must stay up and keep relaying.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "metrics_client.hpp"

namespace e2e {
namespace {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// `count` datagrams relayed from `a` to `b` through the service at `port`, each awaited.
int relayed_of(uint16_t port, const UdpNode& a, const UdpNode& b, int count) {
  int relayed = 0;
  for (int i = 0; i < count; ++i) {
    relayed += expect_relayed(port, a, b, "datagram " + std::to_string(i)) ? 1 : 0;
  }
  return relayed;
}

// One value of a scrape's sample line that starts with `series` (name and labels), or -1.
long long sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

struct OutputCase {
  const char* name;
  ChildOptions options;
  bool lines_dropped;  // the log's lines fail (a reader gone), rather than go to /dev/null
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class Surroundings : public ::testing::TestWithParam<OutputCase> {};

// The server starts with the log's reader gone after one line, or with standard error (and
// standard output) closed, each with a metrics endpoint whose socket would otherwise take
// descriptor 1 or 2. After 50 lines of log it must still run, scrape, and relay 200 of 200.
TEST_P(Surroundings, ServerStaysUpScrapesAndRelays) {
  const OutputCase& c = GetParam();
  TempDir dir;
  const uint16_t port = free_udp_port();
  const int tcp = free_tcp_port();
  ASSERT_NE(tcp, 0);
  const std::string conf =
      dir.write("relay_conf.json", config_with_metrics({{"127.0.0.1", port}}, tcp));
  ServerProcess server({conf}, c.options);
  ASSERT_TRUE(server.spawned());
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), port, kMustHappen));

  if (c.lines_dropped) {
    // The reader takes its one line and closes its end under the same lock, so from here on
    // every line fails.
    ASSERT_TRUE(server.wait_until(
        [](const std::string&, const std::string& err) { return !err.empty(); }, kMustHappen));
  }
  // 50 lines at least: an unknown packet's line each (well within the log budget).
  UdpNode stranger;
  for (int i = 0; i < 50; ++i) stranger.send_to(port, "not a node " + std::to_string(i));
  // A pair admitted afterwards: each admission logs, through the same dead or closed stream.
  UdpNode a, b;
  ASSERT_TRUE(expect_answer(port, a, auth_request(kServiceKey, "a", "room"), kAuthSuccess));
  ASSERT_TRUE(expect_answer(port, b, auth_request(kServiceKey, "b", "room"), kAuthSuccess));
  EXPECT_EQ(relayed_of(port, a, b, 200), 200);
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value()) << "the server ended";

  std::string text;
  for (int i = 0; i < 50 && text.empty(); ++i) text = scrape(tcp, 3000ms);
  ASSERT_FALSE(text.empty()) << "no scrape answered";
  // Every line after the reader left was dropped and counted.
  const long long dropped = sample(text, "relay_log_lines_dropped_total");
  if (c.lines_dropped) {
    EXPECT_GE(dropped, 50) << text;
  } else {
    EXPECT_EQ(dropped, 0) << "a closed standard error is /dev/null, which takes every line";
  }
  EXPECT_EQ(sample(text, "relay_forwarded_datagrams_total{ip=\"127.0.0.1\",port=\"" +
                             std::to_string(port) + "\"}"),
            200);
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value()) << "the server ended";
}

ChildOptions reader_leaves() {
  ChildOptions o;
  o.err_reader_leaves = true;
  return o;
}
ChildOptions closed(bool out, bool err) {
  ChildOptions o;
  o.close_stdout = out;
  o.close_stderr = err;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Surroundings,
    ::testing::Values(OutputCase{"log_reader_gone_after_one_line", reader_leaves(), true},
                      OutputCase{"stderr_closed", closed(false, true), false},
                      OutputCase{"stdout_and_stderr_closed", closed(true, true), false}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// What a stranger's request puts into the log (map, record, room, unknown members, the outcome)
// holds no raw byte a terminal acts on: none below 0x20 but TAB and the lines' own LF, no DEL.
TEST(PeerText, ControlBytesInAStrangersRequestReachTheLogEscaped) {
  RunningService svc;
  ASSERT_TRUE(svc.ready());
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
  controls.push_back('\x7f');
  const std::string id = "\x1b[2K\x1b[1A\r";
  const std::string room = "\a" + controls;
  UdpNode stranger;
  const size_t mark = svc.server().log_mark();
  // A wrong key (every line of a refused request), then the same texts admitted with the key,
  // and an unknown member whose name carries them.
  ASSERT_TRUE(svc.expect_answer(stranger, auth_request("wrong key", id, room), kAuthKeyFailed));
  ASSERT_TRUE(svc.expect_answer(
      stranger,
      control(R"({"cmd":1,"id":)" + json_quote(id) + R"(,"key":)" + json_quote(kServiceKey) +
              R"(,"roomid":)" + json_quote(room) + "," + json_quote(controls) + R"(:1,"type":1})"),
      kAuthSuccess));
  ASSERT_TRUE(svc.server().wait_for_log_matching(std::regex("check secret key success , add .*"), kMustHappen, mark))
      << printable(svc.server().err());
  const std::string err = svc.server().err();
  for (const char c : err) {
    const auto u = static_cast<unsigned char>(c);
    ASSERT_FALSE((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f)
        << "raw byte " << static_cast<int>(u) << " in the log: " << printable(err);
  }
  // The texts are shown, escaped, not left out.
  EXPECT_NE(err.find("\\x1b[2K\\x1b[1A\\r"), std::string::npos) << printable(err);
  EXPECT_NE(err.find("\\x07\\x00\\x01"), std::string::npos) << printable(err);
  svc.finish();
}

}  // namespace
}  // namespace e2e
