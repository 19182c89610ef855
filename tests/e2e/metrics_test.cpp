// The metrics endpoint of the real server, scraped over 127.0.0.1: exact counters after a known
// pattern, a failure to listen that leaves the services running, the end of the process with
// its last worker, and nothing started without the "metrics" member.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "metrics_client.hpp"
#include "support/loopback_tcp.hpp"

namespace e2e {
namespace {

// The relay_* sample lines of a scrape, in order.
std::vector<std::string> relay_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("relay_", 0) == 0) out.push_back(line);
  }
  return out;
}

// The names of the process's threads (/proc/PID/task/TID/comm).
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(task.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(task + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> service_lines(const std::string& ip, int port, uint64_t fwd,
                                       uint64_t bytes, uint64_t no_partner, uint64_t unknown,
                                       const std::vector<uint64_t>& auth, uint64_t nodes,
                                       uint64_t up) {
  const std::string l = "{ip=\"" + ip + "\",port=\"" + std::to_string(port) + "\"";
  std::vector<std::string> out = {
      "relay_forwarded_datagrams_total" + l + "} " + std::to_string(fwd),
      "relay_forwarded_bytes_total" + l + "} " + std::to_string(bytes),
      "relay_dropped_datagrams_total" + l + ",reason=\"no_partner\"} " + std::to_string(no_partner),
      "relay_dropped_datagrams_total" + l + ",reason=\"unknown_sender\"} " + std::to_string(unknown),
      "relay_dropped_datagrams_total" + l + ",reason=\"send_failed\"} 0",
  };
  for (size_t r = 0; r < auth.size(); ++r) {
    out.push_back("relay_auth_responses_total" + l + ",result=\"" + std::to_string(r) + "\"} " +
                  std::to_string(auth[r]));
  }
  out.push_back("relay_nodes" + l + "} " + std::to_string(nodes));
  out.push_back("relay_service_up" + l + "} " + std::to_string(up));
  // At these rates the log budget leaves nothing out.
  for (const char* reason : {"unknown_sender", "parse_failed", "key_failed"}) {
    out.push_back("relay_log_lines_suppressed_total" + l + ",reason=\"" + reason + "\"} 0");
  }
  // Nor does the answer budget withhold any refusal.
  for (const char* budget : {"source", "service"}) {
    out.push_back("relay_auth_responses_withheld_total" + l + ",budget=\"" + budget + "\"} 0");
  }
  return out;
}

TEST(Metrics, ScrapeShowsExactCountersOfAKnownPattern) {
  const uint16_t served = free_udp_port();
  const uint16_t held = free_udp_port();
  PortHolder holder(held);
  ASSERT_TRUE(holder.held());
  TempDir dir;
  const std::string path = dir.write(
      "relay_conf.json", config_with_metrics({{"127.0.0.1", served}, {"127.0.0.1", held}}, 0));
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  const int port = metrics_port(server);
  ASSERT_NE(port, 0) << server.out();
  ASSERT_TRUE(server.wait_for_log("metrics endpoint on http://127.0.0.1:" + std::to_string(port) +
                                  "/metrics"))
      << server.err();
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), served, kMustHappen));

  UdpNode a, b, c, stranger;
  EXPECT_TRUE(expect_answer(served, a, auth_request(kServiceKey, "node-a", "room-1"), kAuthSuccess));
  a.send_to(served, "alone");                                                     // no partner
  EXPECT_TRUE(expect_answer(served, b, auth_request("wrong", "node-b", "room-1"), kAuthKeyFailed));
  stranger.send_to(served, "who");                                                // unknown
  stranger.send_to(served, "");                                                   // unknown
  EXPECT_TRUE(expect_answer(served, b, auth_request(kServiceKey, "node-b", "room-1"), kAuthSuccess));
  EXPECT_TRUE(expect_relayed(served, a, b, "12345"));
  EXPECT_TRUE(expect_relayed(served, a, b, "67890"));
  EXPECT_TRUE(expect_relayed(served, b, a, "1234567"));
  EXPECT_TRUE(expect_answer(served, a, auth_request(kServiceKey, "node-a", "room-1"), kAuthSuccess));
  EXPECT_TRUE(expect_answer(served, c, auth_request(kServiceKey, "node-c", "room-1"), kAuthCapacityFull));
  EXPECT_TRUE(expect_answer(served, c, control("{not json"), kAuthParseFailed));

  std::vector<std::string> want = service_lines("127.0.0.1", served, 3, 17, 1, 2, {3, 1, 1, 1}, 2, 1);
  const std::vector<std::string> stopped = service_lines("127.0.0.1", held, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0);
  // Series come grouped by metric: interleave the two services' lines per metric.
  std::vector<std::string> both;
  const size_t per_metric[] = {1, 1, 3, 4, 1, 1, 3, 2};
  size_t at = 0;
  for (size_t k : per_metric) {
    both.insert(both.end(), want.begin() + at, want.begin() + at + k);
    both.insert(both.end(), stopped.begin() + at, stopped.begin() + at + k);
    at += k;
  }
  both.push_back("relay_services 2");
  both.push_back(std::string("relay_build_info{version=\"") + RELAY_E2E_VERSION + "\"} 1");
  both.push_back("relay_log_lines_dropped_total 0");
  both.push_back("relay_stdout_lines_dropped_total 0");

  // The last answer may reach the test a moment before its count is stored: scrape until equal.
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  do {
    got = relay_lines(scrape(port));
  } while (got != both && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(got, both);
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey), "wrong"}));
  // The endpoint's threads carry the HTTP server's names (what the test without it looks for).
  const std::vector<std::string> names = thread_names(server.pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "relay-metrics"), 1) << names.size();
  // No ID, room or key in the endpoint's text either.
  const std::string text = scrape(port);
  for (const char* secret : {"s3cr3t-KEY", "wrong", "node-a", "node-b", "node-c", "room-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(Metrics, EndpointThatCannotListenLeavesTheServicesRunning) {
  // A TCP listener on a port of its own choosing holds the endpoint's port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int taken = ntohs(sa.sin_port);

  const uint16_t served = free_udp_port();
  TempDir dir;
  const std::string path =
      dir.write("relay_conf.json", config_with_metrics({{"127.0.0.1", served}}, taken));
  ServerProcess server({path});
  const std::string error =
      "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: Address already in use";
  EXPECT_TRUE(server.wait_for_stdout_line("metrics: " + error)) << server.out();
  EXPECT_TRUE(server.wait_for_log("metrics endpoint not started: " + error)) << server.err();
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), served, kMustHappen));
  UdpNode a, b;
  EXPECT_TRUE(expect_answer(served, a, auth_request(kServiceKey, "a", "r"), kAuthSuccess));
  EXPECT_TRUE(expect_answer(served, b, auth_request(kServiceKey, "b", "r"), kAuthSuccess));
  EXPECT_TRUE(expect_relayed(served, a, b, "relayed all the same"));
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value());
  ::close(holder);
}

// Bounded by wall-clock time: a "Timing" suite, run alone (CMakeLists.txt).
TEST(MetricsTiming, ProcessEndsWithItsLastWorkerWhileClientsHoldTheEndpoint) {
  // Every service's port is held, so every worker stops at once; meanwhile clients connect to
  // the endpoint and stay idle, or send half a request. The process ends as it would without
  // the endpoint: status 0, "relay server stop..." last, and soon.
  const uint16_t held = free_udp_port();
  PortHolder holder(held);
  ASSERT_TRUE(holder.held());
  // A port for the endpoint that is free now: the test's own listener, closed just before.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  ::close(probe);

  std::atomic<bool> done{false};
  std::vector<int> held_open;
  std::thread clients([&] {
    while (!done) {
      const int fd = connect_loopback_tcp(port);
      if (fd >= 0) {
        static_cast<void>(::send(fd, "GET /met", 8, MSG_NOSIGNAL));
        held_open.push_back(fd);
        if (held_open.size() >= 8) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  TempDir dir;
  const std::string path = dir.write("relay_conf.json", config_with_metrics({{"127.0.0.1", held}}, port));
  const auto t0 = std::chrono::steady_clock::now();
  ServerProcess server({path});
  const std::optional<int> status = server.wait_for_exit(kMustHappen);
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  clients.join();
  for (int fd : held_open) ::close(fd);
  RecordProperty("clients_connected", static_cast<int>(held_open.size()));
  ASSERT_TRUE(exited_with(status, 0)) << (status ? describe_status(*status) : "still running");
  EXPECT_LT(took, 1500ms);  // no client holds the endpoint's thread
  const std::vector<std::string> log = server.log_bodies();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "relay server stop...");
}

TEST(Metrics, WithoutTheMemberNoEndpointAndNoThreadOfItsOwn) {
  const uint16_t p1 = free_udp_port();
  const uint16_t p2 = free_udp_port();
  TempDir dir;
  const std::string path = dir.write("relay_conf.json", config_json({{"127.0.0.1", p1}, {"127.0.0.1", p2}}));
  ServerProcess server({path});
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), p1, kMustHappen));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), p2, kMustHappen));
  // Main and one worker per service (a sanitizer's runtime may add one of its own), and none
  // the HTTP server's, which is named "relay-metrics".
  const std::vector<std::string> names = thread_names(server.pid());
  EXPECT_GE(names.size(), 3u);
  for (const std::string& name : names) EXPECT_NE(name, "relay-metrics");
  EXPECT_EQ(server.out().find("etrics"), std::string::npos);
  for (const std::string& body : server.log_bodies()) {
    EXPECT_EQ(body.find("etrics"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace e2e
