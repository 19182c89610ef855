// The real server against what surrounds it: a log reader that goes away, standard descriptors
// closed at start, peer texts that a terminal would act on. Each case is what an operator or an
// attacker can do from outside; the server must stay up and keep relaying.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "metrics_client.hpp"
#include "support/skip.hpp"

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

// One service on 127.0.0.1 and the metrics endpoint, each on a port free when picked; `ready`
// once the service is bound.
struct ServedWithMetrics {
  explicit ServedWithMetrics(ChildOptions options = {}) {
    if (tcp == 0) return;
    const std::string conf =
        dir.write("relay_conf.json", config_with_metrics({{"127.0.0.1", port}}, tcp));
    server = std::make_unique<ServerProcess>(std::vector<std::string>{conf}, options);
    ready = server->spawned() &&
            wait_udp_bound(server->pid(), htonl(INADDR_LOOPBACK), port, kMustHappen);
  }
  // The service's labels in a sample line, open for one more: {ip="127.0.0.1",port="PORT"
  std::string labels() const {
    return "{ip=\"127.0.0.1\",port=\"" + std::to_string(port) + "\"";
  }

  TempDir dir;
  uint16_t port = free_udp_port();
  int tcp = free_tcp_port();
  std::unique_ptr<ServerProcess> server;
  bool ready = false;
};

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
  const ServedWithMetrics served(c.options);
  ASSERT_TRUE(served.ready);
  ServerProcess& server = *served.server;
  const uint16_t port = served.port;
  const int tcp = served.tcp;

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
  EXPECT_EQ(sample(text, "relay_forwarded_datagrams_total" + served.labels() + "}"), 200);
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

// A UDP socket on 127.0.0.`host`, port chosen by the system, that sends as fast as it can and
// counts the answers it gets back, without blocking either way.
class Blaster {
 public:
  explicit Blaster(uint8_t host) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000000u | host);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "bind 127.0.0." << int{host};
    }
  }
  ~Blaster() {
    if (fd_ >= 0) ::close(fd_);
  }
  Blaster(const Blaster&) = delete;
  Blaster& operator=(const Blaster&) = delete;

  void send(uint16_t port, std::string_view bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_cast<void>(::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  // Reads every answer waiting now.
  void drain() {
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answers_;
  }
  uint64_t answers() const { return answers_; }

 private:
  int fd_ = -1;
  uint64_t answers_ = 0;
};

struct ReflectionCase {
  const char* name;
  int sources;              // addresses 127.0.0.1 on, the requests spread over them in turn
  uint64_t at_most_all;     // answers over every source
  uint64_t at_most_one;     // answers to any one source
  const char* withheld_by;  // the budget that must have withheld some
};

void PrintTo(const ReflectionCase& c, std::ostream* os) { *os << c.name; }

// The budgets run on the server's clock and the flood on the test's: under a loaded machine the
// two drift apart, so this is a "Timing" suite, run alone.
class ReflectionTiming : public ::testing::TestWithParam<ReflectionCase> {};

// 1-byte 0xFF requests at full speed for 3 s, from one address or rotating over 200: the
// refusals that come back stay within the source's budget (1,000, then 250 a second) and the
// service's (2,000, then 500 a second), while a node with the key, from an address of its own
// and from the flooder's, is admitted during the flood.
TEST_P(ReflectionTiming, RefusalsStayWithinTheBudgetsWhileTheKeyIsAdmitted) {
  const ReflectionCase& c = GetParam();
  const ServedWithMetrics served;
  ASSERT_TRUE(served.ready);
  ServerProcess& server = *served.server;
  const uint16_t port = served.port;
  const int tcp = served.tcp;

  std::vector<std::unique_ptr<Blaster>> blasters;
  for (int i = 0; i < c.sources; ++i) {
    blasters.push_back(std::make_unique<Blaster>(static_cast<uint8_t>(1 + i)));
  }
  UdpNode keyed;  // 127.0.0.1, the first flooder's address
  const std::string request(1, kMarker);
  const auto start = std::chrono::steady_clock::now();
  // The node with the key asks from 1 s on, again every 100 ms until answered, as a client
  // retries: the flood overflows the service's receive queue, and the system drops some of
  // whatever arrives, its requests too.
  std::optional<Datagram> admitted;
  auto next_ask = start + 1s;
  for (uint64_t i = 0;; ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= 3s) break;
    Blaster& b = *blasters[i % blasters.size()];
    b.send(port, request);
    if ((i & 63) == 0) b.drain();
    if (!admitted && now >= next_ask) {
      admitted = keyed.receive(0ms);
      if (!admitted) keyed.send_to(port, auth_request(kServiceKey, "keyed", "room"));
      next_ask = now + 100ms;
    }
  }
  ASSERT_TRUE(admitted.has_value()) << "the node with the key got no answer during the flood";
  EXPECT_EQ(admitted->bytes, kAuthSuccess);

  // What was sent came back within 250 ms of the end.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  uint64_t all = 0;
  for (;;) {
    for (auto& b : blasters) b->drain();
    text = scrape(tcp, 3000ms);
    const std::string l = served.labels();
    const long long sent = sample(text, "relay_auth_responses_total" + l + ",result=\"1\"}");
    all = 0;
    for (auto& b : blasters) all += b->answers();
    if (sent >= 0 && static_cast<uint64_t>(sent) == all) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(text.empty());
  const std::string l = served.labels();
  const long long sent = sample(text, "relay_auth_responses_total" + l + ",result=\"1\"}");
  EXPECT_LE(sent, static_cast<long long>(c.at_most_all)) << text;
  EXPECT_LE(all, c.at_most_all);
  for (auto& b : blasters) EXPECT_LE(b->answers(), c.at_most_one);
  EXPECT_GT(sample(text, "relay_auth_responses_withheld_total" + l + ",budget=\"" +
                             c.withheld_by + "\"}"),
            0)
      << text;
  // After the flood, the pair completes.
  UdpNode second;
  EXPECT_TRUE(expect_answer(port, second, auth_request(kServiceKey, "second", "room"),
                            kAuthSuccess));
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ReflectionTiming,
    ::testing::Values(
        // One source: its burst and 3 s at its rate, below the 2,000 the issue allows.
        ReflectionCase{"one_source", 1, 1000 + 3 * 250 + 5, 1000 + 3 * 250 + 5, "source"},
        // 200 rotating sources: the service's burst and 3 s at its rate over all of them.
        ReflectionCase{"many_sources", 200, 2000 + 3 * 500 + 10, 1000 + 3 * 250 + 5,
                       "service"}),
    [](const ::testing::TestParamInfo<ReflectionCase>& info) {
      return std::string(info.param.name);
    });

// After a flood of unknown packets ends, with nothing after it: the log budget's summary with
// the final counts comes within its interval (10 s, the default) of the flood's end.
// Bounded by wall-clock time: a "Timing" suite, run alone.
TEST(LogSummaryTiming, FinalCountsArriveWithinTheIntervalAfterTheFloodWithoutAnotherDatagram) {
  const ServedWithMetrics served;
  ASSERT_TRUE(served.ready);
  ServerProcess& server = *served.server;
  const uint16_t port = served.port;
  const int tcp = served.tcp;
  const std::string l = served.labels();
  const std::string suppressed =
      "relay_log_lines_suppressed_total" + l + ",reason=\"unknown_sender\"}";

  // 20,000 unknown packets at full speed: far beyond the service's burst of 128 KiB of lines.
  Blaster flooder(1);
  for (int i = 0; i < 20000; ++i) flooder.send(port, "not a node");
  const auto flood_end = std::chrono::steady_clock::now();

  static const std::regex kSummary(
      R"(log budget spent \(service\) at 127\.0\.0\.1:\d+ left out (\d+) lines of senders not )"
      R"(admitted: unknown_sender \d+, parse_failed 0, key_failed 0)");
  long long left_out = -1;
  long long summed = 0;
  while (std::chrono::steady_clock::now() - flood_end < 15s) {
    left_out = sample(scrape(tcp, 3000ms), suppressed);
    summed = 0;
    for (const std::string& body : server.log_bodies()) {
      std::smatch m;
      if (std::regex_match(body, m, kSummary)) summed += std::stoll(m[1]);
    }
    if (left_out > 0 && summed == left_out) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - flood_end;
  ASSERT_GT(left_out, 0) << "the flood was not cut";
  EXPECT_EQ(summed, left_out) << "the summaries never reached the final count";
  EXPECT_LT(took, 11s) << "the final summary came "
                       << std::chrono::duration_cast<Millis>(took).count() << " ms after";
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// An address-space limit cannot apply to a sanitizer build (its shadow memory alone exceeds it):
// these cases belong to the normal build, and a sanitizer build has none of them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// A valid configuration of about `megabytes` MB at `path`: services on 127.x.y.z, written as it
// is made, so that the test itself holds none of it.
bool write_large_config(const std::string& path, size_t megabytes) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(R"({"services":[)", f);
  size_t written = 0;
  char service[96];
  for (uint32_t i = 0; written < megabytes * 1000 * 1000; ++i) {
    const int n = std::snprintf(service, sizeof service,
                                R"(%s{"ip":"127.%u.%u.%u","port":9000,"key":"k"})",
                                i == 0 ? "" : ",", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    std::fwrite(service, 1, static_cast<size_t>(n), f);
    written += static_cast<size_t>(n);
  }
  std::fputs("]}", f);
  return std::fclose(f) == 0;
}

struct MemoryCase {
  const char* name;
  size_t megabytes;     // the file's size
  const char* failure;  // the first line's start
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

// Under a 150 MB address-space limit (ulimit -v 150000), a configuration that does not fit is a
// failure to load it, with the loader's own lines and status 0, never an abort.
TEST_P(OutOfMemory, AConfigurationThatDoesNotFitIsALoadFailure) {
  const MemoryCase& c = GetParam();
  TempDir dir;
  const std::string conf = dir.path() + "/relay_conf.json";
  ASSERT_TRUE(write_large_config(conf, c.megabytes));
  ChildProcess server("/bin/sh", {"-c", "ulimit -v 150000 && exec \"$0\" \"$1\"",
                                  RELAY_SERVER_BIN, conf});
  ASSERT_TRUE(server.spawned());
  const std::optional<int> status = server.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);
  const LogLines log = split_log(server.err());
  EXPECT_TRUE(log.malformed.empty()) << server.err();
  ASSERT_EQ(log.bodies.size(), 3u) << server.err();
  EXPECT_EQ(log.bodies[0], "relay server start...");
  EXPECT_EQ(log.bodies[1].rfind(c.failure, 0), 0u) << log.bodies[1];
  EXPECT_NE(log.bodies[1].find("Cannot allocate memory"), std::string::npos) << log.bodies[1];
  EXPECT_EQ(log.bodies[2], "read relay conf failed , exit relay server");
  EXPECT_EQ(server.out(), "Arg 1: " + conf + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutOfMemory,
    ::testing::Values(
        // It reads, but its services do not fit.
        MemoryCase{"about_100_MB", 100, "Error parsing JSON: "},
        // It cannot even be read whole.
        MemoryCase{"about_160_MB", 160, "Error reading file: read "}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

#endif  // not a sanitizer build

// Whether this process may hold `n` descriptors, its soft limit raised as far as the hard one.
bool can_hold_descriptors(rlim_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max < n) return false;
  r.rlim_cur = r.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

struct ScraperCase {
  const char* name;
  int slow;  // connections that send "GET /metrics HTTP/1.1\r\n" and nothing more
  int idle;  // connections that send nothing
};

void PrintTo(const ScraperCase& c, std::ostream* os) { *os << c.name; }

// Bounded by wall-clock time: a "Timing" suite, run alone.
class SlowScrapersTiming : public ::testing::TestWithParam<ScraperCase> {};

// While slow and idle clients hold the endpoint, 3 of 3 scrapes are answered, each within 1 s;
// beyond the connection cap (1,024) the oldest unfinished connections make room.
TEST_P(SlowScrapersTiming, ScrapesAreAnsweredWithinASecond) {
  const ScraperCase& c = GetParam();
  if (!can_hold_descriptors(static_cast<rlim_t>(c.slow + c.idle + 64))) {
    RELAY_SKIP() << "the open-file limit is below " << c.slow + c.idle + 64;
  }
  const ServedWithMetrics served;
  ASSERT_TRUE(served.ready);
  ServerProcess& server = *served.server;
  const uint16_t port = served.port;
  const int tcp = served.tcp;
  ASSERT_EQ(metrics_port(server), tcp) << server.out();

  std::vector<int> held;
  for (int i = 0; i < c.slow + c.idle; ++i) {
    const int fd = connect_loopback_tcp(tcp);
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i < c.slow) {
      ASSERT_TRUE(send_all_text(fd, "GET /metrics HTTP/1.1\r\n"));
    }
    held.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = scrape(tcp, 3000ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1s) << "scrape " << i;
    if (text.find("relay_service_up") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, 3);
  for (int fd : held) ::close(fd);
  // The relaying was never touched.
  UdpNode a, b;
  EXPECT_TRUE(expect_answer(port, a, auth_request(kServiceKey, "a", "r"), kAuthSuccess));
  EXPECT_TRUE(expect_answer(port, b, auth_request(kServiceKey, "b", "r"), kAuthSuccess));
  EXPECT_TRUE(expect_relayed(port, a, b, "through"));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SlowScrapersTiming,
    ::testing::Values(ScraperCase{"ten_slow", 10, 0}, ScraperCase{"ten_slow_1000_idle", 10, 1000},
                      ScraperCase{"beyond_the_cap", 10, 1200}),
    [](const ::testing::TestParamInfo<ScraperCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
