// The metrics endpoint: the exposition of given counters, line by line; serving over HTTP on
// 127.0.0.1; failing to listen; and stopping while clients hold connections.
#include "metrics/metrics_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "relay/fake_fast_path.hpp"
#include "relay/relay_svr.hpp"
#include "support/loopback_tcp.hpp"
#include "support/memory_sinks.hpp"
#include "support/metrics_render.hpp"

namespace {

// A TCP client connected to 127.0.0.1:port; closes on destruction.
struct TcpClient {
  // Owned by this object, and negative when the connection failed. Tests check it before use. A
  // copy of the struct would close the same descriptor twice, so keep one object per connection.
  int fd;
  explicit TcpClient(int port) : fd(connect_loopback_tcp(port)) {}
  ~TcpClient() {
    if (fd >= 0) ::close(fd);
  }
  // A fatal assertion needs a function returning void and leaves just this method; the calling
  // test records the failure and goes on.
  void send_text(const std::string& text) const { ASSERT_TRUE(send_all_text(fd, text)); }
  // Everything until the peer closes, waiting at most 5 s in all.
  std::string read_all() const { return read_until_closed(fd, std::chrono::seconds(5)); }
};

int port_of(const std::string& url) {  // "http://a.b.c.d:PORT/metrics"
  const size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// Keeps the lines in their original order and without the newline, so results can be compared with
// a list of wanted lines. The prefix "relay_" leaves out the "# TYPE" lines, which start with a
// hash sign.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test that does not scan the line.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(MetricsEndpoint, ExposesEachServiceWithItsLabelsAndExactValues) {
  ServiceCounters a, b;
  a.forwarded_datagrams.add(3);
  a.forwarded_bytes.add(1250);
  a.drop(DropReason::kNoPartner);
  a.drop(DropReason::kUnknownSender);
  a.drop(DropReason::kUnknownSender);
  a.drop(DropReason::kSendFailed);
  a.auth_responses[0].add(2);
  a.auth_responses[2].add(1);
  a.auth_responses[3].add(4);
  a.nodes.set(2);
  a.up.set(1);
  a.suppress(SuppressReason::kUnknownSender, 6);
  a.suppress(SuppressReason::kKeyFailed, 5);
  for (int i = 0; i < 7; ++i) a.withhold(WithheldBy::kSource);
  b.auth_responses[1].add(5);  // b: a probe's answers; its bind failed, so not up

  std::unique_ptr<MetricsEndpoint> ep;
  ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0, {{"127.0.0.1", 7000, &a}, {"", 7001, &b}}, &ep)
                  .ok());
  const std::string text = render(*ep);
  const std::vector<std::string> want = {
      R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7000"} 3)",
      R"(relay_forwarded_datagrams_total{ip="",port="7001"} 0)",
      R"(relay_forwarded_bytes_total{ip="127.0.0.1",port="7000"} 1250)",
      R"(relay_forwarded_bytes_total{ip="",port="7001"} 0)",
      R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="no_partner"} 1)",
      R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="unknown_sender"} 2)",
      R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="send_failed"} 1)",
      R"(relay_dropped_datagrams_total{ip="",port="7001",reason="no_partner"} 0)",
      R"(relay_dropped_datagrams_total{ip="",port="7001",reason="unknown_sender"} 0)",
      R"(relay_dropped_datagrams_total{ip="",port="7001",reason="send_failed"} 0)",
      R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="0"} 2)",
      R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="1"} 0)",
      R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="2"} 1)",
      R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="3"} 4)",
      R"(relay_auth_responses_total{ip="",port="7001",result="0"} 0)",
      R"(relay_auth_responses_total{ip="",port="7001",result="1"} 5)",
      R"(relay_auth_responses_total{ip="",port="7001",result="2"} 0)",
      R"(relay_auth_responses_total{ip="",port="7001",result="3"} 0)",
      R"(relay_nodes{ip="127.0.0.1",port="7000"} 2)",
      R"(relay_nodes{ip="",port="7001"} 0)",
      R"(relay_service_up{ip="127.0.0.1",port="7000"} 1)",
      R"(relay_service_up{ip="",port="7001"} 0)",
      R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="unknown_sender"} 6)",
      R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="parse_failed"} 0)",
      R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="key_failed"} 5)",
      R"(relay_log_lines_suppressed_total{ip="",port="7001",reason="unknown_sender"} 0)",
      R"(relay_log_lines_suppressed_total{ip="",port="7001",reason="parse_failed"} 0)",
      R"(relay_log_lines_suppressed_total{ip="",port="7001",reason="key_failed"} 0)",
      R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7000",budget="source"} 7)",
      R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7000",budget="service"} 0)",
      R"(relay_auth_responses_withheld_total{ip="",port="7001",budget="source"} 0)",
      R"(relay_auth_responses_withheld_total{ip="",port="7001",budget="service"} 0)",
      R"(relay_services 2)",
      R"(relay_build_info{version=")" + std::string(RELAY_TEST_VERSION) + R"("} 1)",
      R"(relay_log_lines_dropped_total 0)",
      R"(relay_stdout_lines_dropped_total 0)",
  };
  EXPECT_EQ(lines_starting(text, "relay_"), want);
  // The process's own figures are there, with values read from /proc.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_max_fds ", "process_start_time_seconds "}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> got = lines_starting(text, name);
    ASSERT_EQ(got.size(), 1u);
    if (std::string(name) != "process_cpu_seconds_total ") {
      EXPECT_GT(std::stod(got[0].substr(got[0].find(' '))), 0);
    }
  }

  // A change is seen by the next scrape, through HTTP.
  a.forwarded_datagrams.add(1);
  TcpClient c(port_of(ep->url()));
  ASSERT_GE(c.fd, 0);
  c.send_text("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string reply = c.read_all();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\nrelay_forwarded_datagrams_total{ip=\"127.0.0.1\",port=\"7000\"} 4\n"),
            std::string::npos);
}

// A reload changes the list a scrape reads: an added service appears at 0, a removed one
// vanishes, and the removed one's counters stay valid for as long as a list that names it is
// held. The configuration's series appear only when asked for.
TEST(MetricsEndpoint, ServiceListAndConfigStatusChangeBetweenScrapes) {
  auto kept = std::make_shared<ServiceCounters>();
  kept->forwarded_datagrams.add(7);
  std::weak_ptr<ServiceCounters> removed_watch;
  std::unique_ptr<MetricsEndpoint> ep;
  {
    auto removed = std::make_shared<ServiceCounters>();
    removed_watch = removed;
    ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0,
                                       {{"127.0.0.1", 7000, kept.get(), kept},
                                        {"127.0.0.1", 7001, removed.get(), removed}},
                                       &ep)
                    .ok());
  }
  const std::string before = render(*ep);
  EXPECT_EQ(lines_starting(before, "relay_forwarded_datagrams_total").size(), 2u);
  EXPECT_TRUE(lines_starting(before, "relay_config_").empty());
  EXPECT_FALSE(removed_watch.expired());  // the endpoint's list holds it

  auto added = std::make_shared<ServiceCounters>();
  ep->set_services({{"127.0.0.1", 7000, kept.get(), kept},
                    {"127.0.0.1", 7002, added.get(), added}});
  EXPECT_TRUE(removed_watch.expired());  // no scrape in flight: gone with the old list
  ep->set_config_status({true, 3, 1, false, 1234.5, "v7"});
  const std::string after = render(*ep);
  const std::vector<std::string> want_forwarded = {
      R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7000"} 7)",
      R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7002"} 0)"};
  EXPECT_EQ(lines_starting(after, "relay_forwarded_datagrams_total"), want_forwarded);
  const std::vector<std::string> want_config = {
      R"(relay_config_reloads_total{result="success"} 3)",
      R"(relay_config_reloads_total{result="failure"} 1)",
      R"(relay_config_last_reload_successful 0)",
      R"(relay_config_last_reload_success_timestamp_seconds 1234.5)",
      R"(relay_config_version_info{version="v7"} 1)"};
  EXPECT_EQ(lines_starting(after, "relay_config_"), want_config);
  EXPECT_EQ(lines_starting(after, "relay_services "), std::vector<std::string>{"relay_services 2"});
}

// "services": "active" and "none" at scrape time. Three services: a pair flowing, one that
// served and is idle again (counts of its own, no node now), and one whose worker stopped.
TEST(MetricsEndpoint, ActiveAndNoneKeepPerServiceSeriesInCheckAndAddTotals) {
  ServiceCounters pair, idle, stopped;
  pair.forwarded_datagrams.add(3);
  pair.forwarded_bytes.add(300);
  pair.auth_responses[0].add(2);
  pair.nodes.set(2);
  pair.up.set(1);
  idle.forwarded_datagrams.add(5);
  idle.forwarded_bytes.add(50);
  idle.drop(DropReason::kUnknownSender);
  idle.drop(DropReason::kNoPartner);
  idle.auth_responses[2].add(1);
  idle.up.set(1);
  idle.suppress(SuppressReason::kParseFailed, 4);
  idle.withhold(WithheldBy::kService);
  idle.withhold(WithheldBy::kService);
  stopped.drop(DropReason::kSendFailed);

  const std::vector<std::string> totals = {
      R"(relay_all_forwarded_datagrams_total 8)",
      R"(relay_all_forwarded_bytes_total 350)",
      R"(relay_all_dropped_datagrams_total{reason="no_partner"} 1)",
      R"(relay_all_dropped_datagrams_total{reason="unknown_sender"} 1)",
      R"(relay_all_dropped_datagrams_total{reason="send_failed"} 1)",
      R"(relay_all_auth_responses_total{result="0"} 2)",
      R"(relay_all_auth_responses_total{result="1"} 0)",
      R"(relay_all_auth_responses_total{result="2"} 1)",
      R"(relay_all_auth_responses_total{result="3"} 0)",
      R"(relay_all_nodes 2)",
      R"(relay_all_log_lines_suppressed_total{reason="unknown_sender"} 0)",
      R"(relay_all_log_lines_suppressed_total{reason="parse_failed"} 4)",
      R"(relay_all_log_lines_suppressed_total{reason="key_failed"} 0)",
      R"(relay_all_auth_responses_withheld_total{budget="source"} 0)",
      R"(relay_all_auth_responses_withheld_total{budget="service"} 2)",
  };
  const std::vector<std::string> tail = {
      R"(relay_services 3)",
      R"(relay_build_info{version=")" + std::string(RELAY_TEST_VERSION) + R"("} 1)",
      R"(relay_log_lines_dropped_total 0)",
      R"(relay_stdout_lines_dropped_total 0)",
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    ServiceSeries series;
    std::vector<std::string> want;  // every line starting "relay_", in order
  } const cases[] = {
      {ServiceSeries::kActive,
       join(join(totals,
                 {
                     R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7000"} 3)",
                     R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7002"} 0)",
                     R"(relay_forwarded_bytes_total{ip="127.0.0.1",port="7000"} 300)",
                     R"(relay_forwarded_bytes_total{ip="127.0.0.1",port="7002"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="no_partner"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="unknown_sender"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="send_failed"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7002",reason="no_partner"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7002",reason="unknown_sender"} 0)",
                     R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7002",reason="send_failed"} 1)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="0"} 2)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="1"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="2"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7000",result="3"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7002",result="0"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7002",result="1"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7002",result="2"} 0)",
                     R"(relay_auth_responses_total{ip="127.0.0.1",port="7002",result="3"} 0)",
                     R"(relay_nodes{ip="127.0.0.1",port="7000"} 2)",
                     R"(relay_nodes{ip="127.0.0.1",port="7002"} 0)",
                     R"(relay_service_up{ip="127.0.0.1",port="7000"} 1)",
                     R"(relay_service_up{ip="127.0.0.1",port="7002"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="unknown_sender"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="parse_failed"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7000",reason="key_failed"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7002",reason="unknown_sender"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7002",reason="parse_failed"} 0)",
                     R"(relay_log_lines_suppressed_total{ip="127.0.0.1",port="7002",reason="key_failed"} 0)",
                     R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7000",budget="source"} 0)",
                     R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7000",budget="service"} 0)",
                     R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7002",budget="source"} 0)",
                     R"(relay_auth_responses_withheld_total{ip="127.0.0.1",port="7002",budget="service"} 0)",
                 }),
            tail)},
      {ServiceSeries::kNone,
       join(join(totals, {R"(relay_service_up{ip="127.0.0.1",port="7002"} 0)"}), tail)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.series));
    std::unique_ptr<MetricsEndpoint> ep;
    ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0,
                                       {{"127.0.0.1", 7000, &pair},
                                        {"127.0.0.1", 7001, &idle},
                                        {"127.0.0.1", 7002, &stopped}},
                                       &ep, k.series)
                    .ok());
    const std::string text = render(*ep);
    EXPECT_EQ(lines_starting(text, "relay_"), k.want);
    // A family left without samples is not announced either.
    EXPECT_EQ(text.find("# TYPE relay_nodes gauge") != std::string::npos,
              k.series == ServiceSeries::kActive);
  }

  // Chosen at each scrape: a pair that leaves takes its series with it under "active", and one
  // that joins brings its own, with the whole count so far.
  std::unique_ptr<MetricsEndpoint> ep;
  ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0,
                                     {{"127.0.0.1", 7000, &pair}, {"127.0.0.1", 7001, &idle}},
                                     &ep, ServiceSeries::kActive)
                  .ok());
  pair.nodes.set(0);
  idle.nodes.set(1);
  EXPECT_EQ(lines_starting(render(*ep), "relay_nodes"),
            std::vector<std::string>{R"(relay_nodes{ip="127.0.0.1",port="7001"} 1)"});
  EXPECT_EQ(lines_starting(render(*ep), "relay_forwarded_datagrams_total"),
            std::vector<std::string>{
                R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7001"} 5)"});
}

// With "offload": what the fast path forwarded is in the forwarded and send_failed series,
// whether its directions are installed or were removed since, and the relay_offload_* series
// say how much of it was below the socket and whether the pair is there now.
TEST(MetricsEndpoint, ForwardedSeriesIncludeTheFastPath) {
  const NodeAddr service = NodeAddr::from_host(0x7F000001u, 7000);
  const NodeAddr a = NodeAddr::from_host(0x7F000001u, 5000);
  const NodeAddr b = NodeAddr::from_host(0x7F000002u, 5000);
  const NodeAddr c = NodeAddr::from_host(0x7F000003u, 5000);
  auto join = [](const char* id, const char* room) {
    return control(std::string(R"({"cmd":1,"key":"k","id":")") + id + R"(","roomid":")" + room +
                   R"("})");
  };
  std::vector<std::string> timeline;
  FakeFastPath fast(&timeline, {});
  MemoryLog log;
  RelaySvr svr(0, "k", "127.0.0.1", 7000, log);
  svr.use_fast_path(&fast);
  ScriptedSocket pair({{a, join("a", "r")}, {b, join("b", "r")}, {a, "up"}});
  EXPECT_FALSE(svr.serve(pair).ok());  // a pair, and one datagram forwarded in user space
  fast.forwarded(service, a, 6, 100, 1);
  fast.forwarded(service, b, 2, 50);

  ServiceCounters plain;  // a service shown without the fast path's series
  std::unique_ptr<MetricsEndpoint> ep;
  ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0,
                                     {{"127.0.0.1", 7000, &svr.counters(), {}, &svr.offload()}}, &ep)
                  .ok());
  const auto shown = [&] {
    std::vector<std::string> out;
    const std::string text = render(*ep);
    for (const char* p : {"relay_forwarded_", "relay_dropped_datagrams_total{ip=\"127.0.0.1\","
                                             "port=\"7000\",reason=\"send_failed\"}",
                          "relay_offload_"}) {
      for (std::string& line : lines_starting(text, p)) out.push_back(std::move(line));
    }
    return out;
  };
  const std::vector<std::string> installed = {
      R"(relay_forwarded_datagrams_total{ip="127.0.0.1",port="7000"} 9)",
      R"(relay_forwarded_bytes_total{ip="127.0.0.1",port="7000"} 702)",
      R"(relay_dropped_datagrams_total{ip="127.0.0.1",port="7000",reason="send_failed"} 1)",
      R"(relay_offload_forwarded_datagrams_total{ip="127.0.0.1",port="7000"} 8)",
      R"(relay_offload_active{ip="127.0.0.1",port="7000"} 1)",
  };
  EXPECT_EQ(shown(), installed);

  // A room switch removes the pair: the same counts, now from the service's own counters.
  ScriptedSocket switched({{c, join("c", "r2")}});
  EXPECT_FALSE(svr.serve(switched).ok());
  EXPECT_EQ(fast.installed(), 0u);
  std::vector<std::string> removed = installed;
  removed.back() = R"(relay_offload_active{ip="127.0.0.1",port="7000"} 0)";
  EXPECT_EQ(shown(), removed);

  // Totals under "active" carry the fast path's part as well.
  std::unique_ptr<MetricsEndpoint> totals;
  ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0,
                                     {{"127.0.0.1", 7000, &svr.counters(), {}, &svr.offload()},
                                      {"127.0.0.1", 7001, &plain}},
                                     &totals, ServiceSeries::kActive)
                  .ok());
  const std::string text = render(*totals);
  EXPECT_EQ(lines_starting(text, "relay_all_forwarded_datagrams_total"),
            std::vector<std::string>{"relay_all_forwarded_datagrams_total 9"});
  EXPECT_EQ(lines_starting(text, "relay_all_offload_"),
            (std::vector<std::string>{"relay_all_offload_forwarded_datagrams_total 8",
                                      "relay_all_offload_active 0"}));
}

// Holds a TCP port on 127.0.0.1 in the listening state.
struct HeldTcpPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Stays 0 if a step in the constructor fails, which is how a test learns that the port is not
  // held.
  int port = 0;
  HeldTcpPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // The steps depend on each other and stop at the first failure. Binding with port 0 makes the
    // system choose, and getsockname then writes the chosen port into the same structure.
    // Listening matters too: on Linux a listening port refuses another bind even if both sockets
    // set SO_REUSEADDR.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
  }
  ~HeldTcpPort() { ::close(fd); }
};

// Covers a failure of the system call and two ports refused by their value. The wanted text names
// the address in both kinds, and has the "bind:" part just where a bind was tried.
TEST(MetricsEndpoint, FailureToListenSaysWhereAndWhy) {
  HeldTcpPort held;
  ASSERT_NE(held.port, 0);
  const std::string p = std::to_string(held.port);
  struct Case {
    std::string ip;
    // Wide enough to carry values that are no port. In 16 bits 70000 would wrap to 4464 and -1 to
    // 65535, and the range check would go untested.
    int64_t port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", held.port, "listen tcp 127.0.0.1:" + p + ": bind: Address already in use"},
      {"127.0.0.1", 70000, "listen tcp 127.0.0.1:70000: invalid port"},
      {"", -1, "listen tcp :-1: invalid port"},
  };
  ServiceCounters c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    std::unique_ptr<MetricsEndpoint> ep;
    // An empty address leaves nothing in front of the colon, hence "listen tcp :-1" in the third
    // case.
    const Error err = MetricsEndpoint::start(k.ip, k.port, {{"127.0.0.1", 1, &c}}, &ep);
    EXPECT_EQ(err.text(), k.want);
    // On failure the output pointer stays null, so a caller has nothing to stop.
    EXPECT_EQ(ep, nullptr);
  }
}

// Bounded by wall-clock time: a "Timing" suite, run alone (CMakeLists.txt).
TEST(MetricsEndpointTiming, StopsPromptlyWhileClientsHoldConnections) {
  ServiceCounters c;
  std::unique_ptr<MetricsEndpoint> ep;
  ASSERT_TRUE(MetricsEndpoint::start("127.0.0.1", 0, {{"127.0.0.1", 1, &c}}, &ep).ok());
  const int port = port_of(ep->url());
  // An idle client, a slow one halfway through its request, and one more than the server has
  // threads for, waiting in its queue.
  TcpClient idle(port), slow(port), queued(port);
  ASSERT_GE(idle.fd, 0);
  ASSERT_GE(slow.fd, 0);
  ASSERT_GE(queued.fd, 0);
  slow.send_text("GET /metr");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server take them up
  const auto t0 = std::chrono::steady_clock::now();
  ep.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  std::cout << "stop with three clients connected took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
