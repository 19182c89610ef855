// Many services in one process: started under the usual soft open-file limit of 1024, the
// server must still bind every service (it raises its soft limit to the hard limit itself).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/skip.hpp"

namespace e2e {
namespace {

constexpr size_t kServices = 2000;
constexpr rlim_t kSoftLimit = 1024;

// Free UDP ports on 127.0.0.1 between 2000 and 9999: below the range that the other end-to-end
// and soak tests draw from (10000 up to the ephemeral range), so that tests running side by side
// do not take each other's ports, and outside the ephemeral range, so that no client socket
// (bound to port 0) takes one between this check and the server's bind.
std::vector<uint16_t> free_ports_below_10000(size_t count) {
  std::vector<uint16_t> ports;
  for (int port = 2000; port < 10000 && ports.size() < count; ++port) {
    PortHolder probe(static_cast<uint16_t>(port));
    if (probe.held()) ports.push_back(static_cast<uint16_t>(port));
  }
  return ports;
}

// Lowers this process's soft open-file limit for as long as it lives; a child started meanwhile
// inherits the low limit.
class LowSoftOpenFileLimit {
 public:
  explicit LowSoftOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowSoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowSoftOpenFileLimit(const LowSoftOpenFileLimit&) = delete;
  LowSoftOpenFileLimit& operator=(const LowSoftOpenFileLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// "Max open files" of /proc/PID/limits: {soft, hard} as written there.
std::pair<std::string, std::string> open_file_limits_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// Sends an auth request to every port and waits for each success answer, a window of requests
// at a time so that the answers never overflow the node's receive buffer. A port that does not
// answer yet (its worker has not bound) is asked again in the next pass, until `deadline`.
// Gives up early once `server` reports a bind failure. Returns the ports that never answered
// with success.
std::set<uint16_t> unanswered(const std::vector<uint16_t>& ports, const UdpNode& node,
                              const ServerProcess& server,
                              std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kWindow = 100;
  const std::string request = auth_request(kServiceKey, "node", "room");
  std::set<uint16_t> pending(ports.begin(), ports.end());
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline &&
         server.out().find("\nlisten udp4 ") == std::string::npos) {
    std::vector<uint16_t> pass(pending.begin(), pending.end());
    for (size_t at = 0; at < pass.size(); at += kWindow) {
      const size_t end = std::min(pass.size(), at + kWindow);
      for (size_t i = at; i < end; ++i) node.send_to(pass[i], request);
      size_t waiting = end - at;
      while (waiting > 0) {
        const std::optional<Datagram> got = node.receive(200ms);
        if (!got) break;  // the rest are asked again in the next pass
        --waiting;
        if (got->bytes == kAuthSuccess && got->from_ip == "127.0.0.1") {
          pending.erase(got->from_port);
        }
      }
    }
  }
  return pending;
}

TEST(Scale, TwoThousandServicesAllBindUnderASoftOpenFileLimitOf1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kServices + 64) {
    RELAY_SKIP() << "the hard open-file limit (" << lim.rlim_max << ") is below "
                 << kServices + 64 << ": this machine cannot run " << kServices << " services";
  }
  // Another program may take one of the ports between the check and the server's bind; then
  // the run is repeated on ports checked afresh.
  std::vector<uint16_t> ports;
  std::string path;
  TempDir dir;
  std::optional<ServerProcess> server;
  std::set<uint16_t> missing;
  UdpNode node;
  for (int attempt = 0; attempt < 3; ++attempt) {
    server.reset();
    ports = free_ports_below_10000(kServices);
    ASSERT_EQ(ports.size(), kServices) << "not enough free UDP ports between 2000 and 9999";
    std::vector<ServiceConf> services;
    for (uint16_t port : ports) services.push_back({"127.0.0.1", port});
    path = dir.write("relay_conf.json", config_json(services));
    {
      LowSoftOpenFileLimit low(kSoftLimit);
      ASSERT_TRUE(low.set());
      server.emplace(std::vector<std::string>{path});
    }
    ASSERT_TRUE(server->spawned());
    // Generous: 2000 threads start one after another, slower still under a sanitizer.
    missing = unanswered(ports, node, *server, std::chrono::steady_clock::now() + 60s);
    if (missing.empty() || server->out().find(": bind: Address already in use\n") ==
                               std::string::npos) {
      break;
    }
  }
  if (!missing.empty()) {
    const std::string out = server->out();
    const size_t at = out.find("\nlisten udp4 ");
    const std::string failure =
        at == std::string::npos ? "none" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    ADD_FAILURE() << missing.size() << " services did not answer, the first " << *missing.begin()
                  << "; the first bind failure: " << failure;
  }

  // The limit was raised without a word: the soft limit is the hard one, standard output is the
  // listing alone, and the log has one start line, an enter line and an admission for each
  // service, and no line of a worker that stopped.
  const std::pair<std::string, std::string> limits = open_file_limits_of(server->pid());
  EXPECT_EQ(limits.first, limits.second) << "soft open-file limit not raised";
  EXPECT_EQ(limits.second, std::to_string(lim.rlim_max));
  std::string listing = "Arg 1: " + path + "\nServices:\n";
  for (uint16_t port : ports) listing += "127.0.0.1 " + std::to_string(port) + "\n";
  ASSERT_TRUE(server->wait_for_stdout_line("127.0.0.1 " + std::to_string(ports.back())));
  EXPECT_EQ(server->out(), listing);
  const std::string admitted = "check secret key success , add  node";
  ASSERT_TRUE(server->wait_for_log_count(admitted, kServices));
  size_t starts = 0, enters = 0, admissions = 0;
  std::vector<std::string> stops;
  for (const std::string& body : server->log_bodies()) {
    starts += body == "relay server start...";
    enters += body.starts_with("enter  ") && body.ends_with(" relay core process");
    admissions += body == admitted;
    if (body.starts_with("exit") || body.starts_with("start relay core") ||
        body.starts_with("udp recv failed")) {
      stops.push_back(body);
    }
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(enters, kServices);
  EXPECT_EQ(admissions, kServices);
  EXPECT_TRUE(stops.empty()) << stops.size() << " workers stopped, the first: " << stops.front();

  EXPECT_FALSE(server->wait_for_exit(0ms).has_value()) << "every service still serves";
  server->stop();
  EXPECT_TRUE(server->clean_output({std::string(kServiceKey)}));
}

}  // namespace
}  // namespace e2e
