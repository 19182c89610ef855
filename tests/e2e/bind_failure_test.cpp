// Services whose socket cannot be bound: the error text on standard output and in the log, the
// other services serving on, and the end of the process once no worker is left.
#include <arpa/inet.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Compared as whole text with what the server prints, so the wording must match letter by letter.
const std::string kInUse = "bind: Address already in use";
const std::string kInvalid = "bind: Invalid argument";

std::string bind_error(int64_t port, const std::string& reason) {
  return "listen udp4 127.0.0.1:" + std::to_string(port) + ": " + reason;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // A last line without its newline is marked, so it can equal no expected line and the comparison
  // shows it: "a\nb" gives "a" and "b<no newline>".
  if (start < text.size()) lines.push_back(text.substr(start) + "<no newline>");
  return lines;
}

TEST(BindFailure, HeldPortStopsOnlyItsOwnWorker) {
  const uint16_t held = free_udp_port();
  const uint16_t serving = free_udp_port();
  // The holder keeps the port bound until the test ends, so the server's own bind must fail.
  // free_udp_port() has already released the port, and another process could take it first, hence
  // the check of held().
  PortHolder holder(held);
  ASSERT_TRUE(holder.held());
  TempDir dir;
  const std::string path =
      dir.write("relay_conf.json", config_json({{"127.0.0.1", held}, {"127.0.0.1", serving}}));
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());

  const std::string error = bind_error(held, kInUse);
  ASSERT_TRUE(server.wait_for_log("exit relay core process,  " + error)) << server.err();
  ASSERT_TRUE(server.wait_for_stdout_line(error)) << server.out();
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), serving, kMustHappen))
      << server.err();

  // The other service admits and relays.
  UdpNode a;
  UdpNode b;
  EXPECT_TRUE(expect_answer(serving, a, auth_request(kServiceKey, "a", "r1"), kAuthSuccess));
  EXPECT_TRUE(expect_answer(serving, b, auth_request(kServiceKey, "b", "r1"), kAuthSuccess));
  EXPECT_TRUE(expect_relayed(serving, a, b, "still serving"));
  // A timeout of zero asks for the state once without waiting; no value means the process still
  // runs.
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value()) << "one worker still serves";

  // The listing line may still be on its way through the pipe. Without this wait the count of five
  // lines (echo, title, two listings, one error) could be taken too early.
  ASSERT_TRUE(server.wait_for_stdout_line("127.0.0.1 " + std::to_string(serving)));
  const std::vector<std::string> out = lines_of(server.out());
  ASSERT_EQ(out.size(), 5u) << server.out();
  EXPECT_EQ(out[0], "Arg 1: " + path);
  EXPECT_EQ(out[1], "Services:");
  EXPECT_EQ(out[2], "127.0.0.1 " + std::to_string(held));
  // The failing worker runs while start-up lists the next service: either order is right.
  std::vector<std::string> rest(out.begin() + 3, out.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> want = {"127.0.0.1 " + std::to_string(serving), error};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rest, want);

  // stop() returns after the process has ended and its pipes have been drained, so the log read
  // next is complete. This process ends by a signal with one worker still serving, so the stop
  // line must not appear.
  server.stop();
  const std::vector<std::string> bodies = server.log_bodies();
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "relay server stop..."), 0);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "exit relay core process,  " + error), 1);
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// One service to configure and the error it must cause. ip goes into the configuration, while
// addr_text is what the error shows; the two differ for "localhost", whose expected text has no
// address.
struct FailingService {
  std::string ip;
  int64_t port;           // 0 stands for a port that the test holds on 127.0.0.1
  std::string addr_text;  // the bind address as the error text shows it, before ":PORT"
  std::string reason;
};

struct AllFailCase {
  const char* name;
  std::vector<FailingService> services;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const AllFailCase& c, std::ostream* os) { *os << c.name; }

// 65536 is the first value above the 16-bit range. Cut to 16 bits it would become 0, a port that
// bind accepts, so that case also shows that the number is not silently shortened.
const AllFailCase kAllFail[] = {
    {"port_above_range", {{"127.0.0.1", 70000, "127.0.0.1", kInvalid}}},
    {"negative_port", {{"127.0.0.1", -1, "127.0.0.1", kInvalid}}},
    {"held_port", {{"127.0.0.1", 0, "127.0.0.1", kInUse}}},
    {"held_port_from_all_addresses", {{"", 0, "", kInUse}}},
    {"no_address_port_above_range", {{"localhost", 65536, "", kInvalid}}},
    {"three_failing_services",
     {{"127.0.0.1", 70000, "127.0.0.1", kInvalid},
      {"127.0.0.1", 0, "127.0.0.1", kInUse},
      {"127.0.0.1", -1, "127.0.0.1", kInvalid}}},
};

class AllServicesFail : public ::testing::TestWithParam<AllFailCase> {};

// Every service here fails to bind, so the process must end by itself with status 0. The three
// vectors run in parallel: index i is the same service in services, listing and errors.
TEST_P(AllServicesFail, LastWorkerStopEndsTheProcess) {
  const AllFailCase& c = GetParam();
  const uint16_t held = free_udp_port();
  PortHolder holder(held);
  ASSERT_TRUE(holder.held());
  std::vector<ServiceConf> services;
  std::vector<std::string> listing;
  std::vector<std::string> errors;
  for (const FailingService& f : c.services) {
    const int64_t port = f.port == 0 ? held : f.port;
    services.push_back({f.ip, port});
    listing.push_back(f.ip + " " + std::to_string(port));
    errors.push_back("listen udp4 " + f.addr_text + ":" + std::to_string(port) + ": " + f.reason);
  }
  TempDir dir;
  const std::string path = dir.write("relay_conf.json", config_json(services));
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  // Returning a status also means that the output has been drained, so the exact line counts below
  // cannot miss late text.
  const std::optional<int> status = server.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << server.err();
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);

  // Standard output: the echo, "Services:", then the listing lines in file order, each
  // service's error line somewhere after its own listing line.
  const std::vector<std::string> out = lines_of(server.out());
  ASSERT_EQ(out.size(), 2 + listing.size() + errors.size()) << server.out();
  EXPECT_EQ(out[0], "Arg 1: " + path);
  EXPECT_EQ(out[1], "Services:");
  std::vector<std::string> listed;
  for (size_t i = 2; i < out.size(); ++i) {
    // Error lines may fall between listing lines, so they are taken out before the order of the
    // listing is compared with the file's.
    if (!out[i].starts_with("listen udp4 ")) listed.push_back(out[i]);
  }
  EXPECT_EQ(listed, listing);
  for (size_t i = 0; i < errors.size(); ++i) {
    // A line that is not found gets the position out.size(). The ASSERT_LT below turns that into a
    // failure before the two positions are compared.
    const auto listed_at = std::find(out.begin(), out.end(), listing[i]) - out.begin();
    const auto error_at = std::find(out.begin(), out.end(), errors[i]) - out.begin();
    ASSERT_LT(error_at, std::ssize(out)) << "missing \"" << errors[i] << "\" in\n" << server.out();
    EXPECT_LT(listed_at, error_at) << errors[i];
  }

  // The log: start first, stop once and last, each worker's enter and exit lines between.
  const std::vector<std::string> bodies = server.log_bodies();
  // Start and stop plus two lines for each worker: three services make 8 bodies.
  ASSERT_EQ(bodies.size(), 2 + 2 * services.size()) << server.err();
  EXPECT_EQ(bodies.front(), "relay server start...");
  EXPECT_EQ(bodies.back(), "relay server stop...");
  std::vector<std::string> middle(bodies.begin() + 1, bodies.end() - 1);
  std::vector<std::string> want;
  for (size_t i = 0; i < services.size(); ++i) {
    want.push_back("enter  " + std::to_string(i) + " relay core process");
    want.push_back("exit relay core process,  " + errors[i]);
  }
  // want holds pairs, worker i's enter line at 2 * i and its exit line at 2 * i + 1. This loop
  // must run before the sorting below, which destroys both the pairs and the logged order.
  for (size_t i = 0; i < services.size(); ++i) {
    const auto enter_at = std::find(middle.begin(), middle.end(), want[2 * i]);
    const auto exit_at = std::find(middle.begin(), middle.end(), want[2 * i + 1]);
    EXPECT_TRUE(enter_at < exit_at) << "worker " << i << " logs enter before exit";
  }
  std::sort(middle.begin(), middle.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(middle, want);
  if (services.size() == 1) {
    EXPECT_EQ(bodies[1], "enter  0 relay core process") << "enter comes before the bind";
  }
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// The name becomes the end of the test's full name, as in
// Bind/AllServicesFail.LastWorkerStopEndsTheProcess/held_port, so names in the table must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bind, AllServicesFail, ::testing::ValuesIn(kAllFail),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
