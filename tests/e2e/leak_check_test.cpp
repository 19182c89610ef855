// The leak check of relay-server itself, in AddressSanitizer builds (`make test-asan`): every
// other test ends the server with SIGTERM, whose default action skips LeakSanitizer's check at
// exit. Here the server runs with tests/e2e/leak_check_at_sigterm.cpp preloaded, which runs
// the check when SIGTERM comes and then lets the signal end the process as usual. The server
// serves first: a pair relayed both ways, refused requests, a metrics scrape. Other builds have
// no such shim and no such test.
#include "harness.hpp"

#ifdef RELAY_LEAK_CHECK_LIB

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "metrics_client.hpp"

namespace e2e {
namespace {

// The check scans the whole heap: a slow machine under a sanitizer takes its time.
constexpr Millis kCheckTakes{20000};

ChildOptions with_leak_check(bool leak_on_purpose) {
  ChildOptions options;
  std::vector<std::string> env = {"LD_PRELOAD=" RELAY_LEAK_CHECK_LIB,
                                  // A sanitizer runtime wants to be first; the shim comes first.
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  if (leak_on_purpose) env.push_back("RELAY_TEST_LEAK_ON_PURPOSE=1");
  options.env = env;
  return options;
}

// Whether the main thread of `pid` blocks SIGTERM (the shim is in: without it, nothing does).
bool blocks_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    }
  }
  return false;
}

// Ends the server with SIGTERM and waits for it, the check included.
std::optional<int> end_by_sigterm(ServerProcess& server) {
  if (::kill(server.pid(), SIGTERM) != 0) return std::nullopt;
  return server.wait_for_exit(kCheckTakes);
}

TEST(LeakCheck, AServerEndedBySigtermAfterServingHasLeakedNothing) {
  const uint16_t served = free_udp_port();
  TempDir dir;
  ServerProcess server({dir.write("relay_conf.json", config_with_metrics({{"127.0.0.1", served}}, 0))},
                       with_leak_check(false));
  ASSERT_TRUE(server.spawned());
  const int port = metrics_port(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), served, kMustHappen));
  ASSERT_TRUE(blocks_sigterm(server.pid())) << "the shim is not in the server";

  UdpNode a, b, stranger;
  EXPECT_TRUE(expect_answer(served, a, auth_request(kServiceKey, "node-a", "room-1"), kAuthSuccess));
  EXPECT_TRUE(expect_answer(served, b, auth_request(kServiceKey, "node-b", "room-1"), kAuthSuccess));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(expect_relayed(served, a, b, "a to b " + std::to_string(i)));
    EXPECT_TRUE(expect_relayed(served, b, a, std::string(1200, static_cast<char>('a' + i))));
  }
  EXPECT_TRUE(expect_answer(served, stranger, auth_request("not-the-key", "s", "room-1"),
                            kAuthKeyFailed));
  EXPECT_TRUE(expect_answer(served, stranger, control("{not json"), kAuthParseFailed));
  EXPECT_NE(scrape(port).find("relay_"), std::string::npos);

  const std::optional<int> status = end_by_sigterm(server);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
      << describe_status(*status) << "\n" << server.err();
  EXPECT_EQ(server.err().find("LeakSanitizer"), std::string::npos) << server.err();
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// The check runs and would report: a block the shim leaks on purpose is found.
TEST(LeakCheck, ALeakIsReportedWhenSigtermEndsTheServer) {
  const uint16_t served = free_udp_port();
  TempDir dir;
  ServerProcess server({dir.write("relay_conf.json", config_json({{"127.0.0.1", served}}))},
                       with_leak_check(true));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), served, kMustHappen));
  const std::optional<int> status = end_by_sigterm(server);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  // Not SIGTERM's end: the check ends the process itself, with the sanitizer's failure status.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << describe_status(*status);
  EXPECT_NE(server.err().find("detected memory leaks"), std::string::npos) << server.err();
  EXPECT_NE(server.err().find("4096 byte(s) leaked"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace e2e

#endif  // RELAY_LEAK_CHECK_LIB
