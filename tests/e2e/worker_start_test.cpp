// A worker thread that cannot be started (the system refuses pthread_create: no threads or
// memory left). Start-up treats it like a service whose bind failed: it logs the failure with
// the service's index, the other services serve as configured, and the process ends when its
// last running worker ends; with no worker running at all it ends at once. Nothing else
// changes: the listing on standard output is the same. The failure is injected by preloading
// tests/e2e/fail_thread_start.cpp.
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

ChildOptions failing_threads(const std::string& which) {
  ChildOptions options;
  std::vector<std::string> env = {"LD_PRELOAD=" RELAY_FAIL_THREAD_LIB,
                                  "RELAY_TEST_FAIL_THREADS=" + which,
                                  // A sanitizer runtime wants to be first; the shim comes first.
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  options.env = env;
  return options;
}

TEST(WorkerStart, AServiceWhoseThreadCannotStartIsLoggedAndTheOthersServe) {
  TempDir dir;
  const std::vector<ServiceConf> services = {
      {"127.0.0.1", free_udp_port()}, {"127.0.0.1", free_udp_port()}, {"127.0.0.1", free_udp_port()}};
  const std::string conf = dir.write("relay_conf.json", config_json(services));
  ServerProcess server({conf}, failing_threads("2"));  // the second worker's thread
  ASSERT_TRUE(server.spawned());
  ASSERT_TRUE(server.wait_for_log_matching(
      std::regex("start relay core process failed: 1 pthread_create: .+")))
      << server.err();
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), services[i].port,
                               kMustHappen))
        << "service " << i;
    UdpNode a;
    UdpNode b;
    EXPECT_TRUE(expect_answer(services[i].port, a, auth_request(kServiceKey, "a", "r"),
                              kAuthSuccess));
    EXPECT_TRUE(expect_answer(services[i].port, b, auth_request(kServiceKey, "b", "r"),
                              kAuthSuccess));
    EXPECT_TRUE(expect_relayed(services[i].port, a, b, "through service " + std::to_string(i)));
  }
  UdpNode stranger;  // nothing listens on the second service's port
  stranger.send_to(services[1].port, auth_request(kServiceKey, "c", "r"));
  EXPECT_FALSE(stranger.receive(kMustNotHappen).has_value());
  std::string listing = "Arg 1: " + conf + "\nServices:\n";
  for (const ServiceConf& s : services) listing += "127.0.0.1 " + std::to_string(s.port) + "\n";
  EXPECT_EQ(server.out(), listing);
  EXPECT_FALSE(server.wait_for_exit(kMustNotHappen).has_value()) << "the others still serve";
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

TEST(WorkerStart, WithNoWorkerRunningTheProcessEnds) {
  TempDir dir;
  const std::vector<ServiceConf> services = {{"127.0.0.1", free_udp_port()},
                                             {"127.0.0.1", free_udp_port()}};
  const std::string conf = dir.write("relay_conf.json", config_json(services));
  ServerProcess server({conf}, failing_threads("1,2"));
  ASSERT_TRUE(server.spawned());
  const std::optional<int> status = server.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << server.err();
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);
  std::vector<std::string> bodies = server.log_bodies();
  ASSERT_GE(bodies.size(), 4u) << server.err();
  EXPECT_EQ(bodies.front(), "relay server start...");
  EXPECT_EQ(bodies.back(), "relay server stop...");
  bodies = std::vector<std::string>(bodies.end() - 3, bodies.end() - 1);
  EXPECT_TRUE(bodies[0].starts_with("start relay core process failed: 0 pthread_create: "))
      << server.err();
  EXPECT_TRUE(bodies[1].starts_with("start relay core process failed: 1 pthread_create: "))
      << server.err();
  EXPECT_EQ(server.out(), "Arg 1: " + conf + "\nServices:\n127.0.0.1 " +
                              std::to_string(services[0].port) + "\n127.0.0.1 " +
                              std::to_string(services[1].port) + "\n");
}

}  // namespace
}  // namespace e2e
