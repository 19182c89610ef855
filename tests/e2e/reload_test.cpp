// Live reload of the configuration ("reload": "signal" or "watch") against the real binary: a
// table of reloads, each with a live pair sending numbered datagrams across it on a service the
// reload leaves alone; at a thousand services with a pair at 5,000 datagrams a second; the
// series of an endpoint; and, without the member, SIGHUP as it always was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "metrics_client.hpp"

namespace e2e {
namespace {

constexpr std::string_view kOtherKey = "0th3r-KEY";
constexpr std::string_view kNewKey = "n3w-KEY";

// {"services":[...],"reload":RELOAD[,"version":VERSION]} with optional extra members.
std::string reload_config(const std::vector<ServiceConf>& services, std::string_view reload,
                          std::string_view extra = {}) {
  std::string json = config_json(services);
  json.erase(json.rfind('}'));
  json += R"(,"reload":)" + json_quote(reload);
  if (!extra.empty()) json += "," + std::string(extra);
  return json + "}";
}

// Writes `content` to `path` whole: a new file renamed over the old, as editors and
// configuration tools do, so that a reload never reads half a file.
void replace_file(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// A field of /proc/PID/status ("Threads", "SigBlk"), as written there.
std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(name) + ":")) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// What the kernel dropped for a full receive queue at the UDP sockets bound to 127.0.0.1 or
// any address on `port` (the last column of /proc/net/udp).
uint64_t kernel_drops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (!local.ends_with(want)) continue;
    const size_t last = line.find_last_not_of(" \t");
    const size_t start = line.find_last_of(" \t", last);
    drops += std::stoull(line.substr(start + 1, last - start));
  }
  return drops;
}

// True when every one of `ports` has a UDP socket bound to 127.0.0.1 (one read of
// /proc/net/udp; the process is not told apart, but the ports were free when picked).
bool all_bound(const std::vector<uint16_t>& ports) {
  std::set<uint16_t> bound;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.starts_with("0100007F:")) bound.insert(static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  for (uint16_t p : ports) {
    if (bound.count(p) == 0) return false;
  }
  return true;
}

// Waits until the process's state (/proc/PID/stat) is `state` ('T': stopped).
bool state_becomes(pid_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == state) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until the process's thread and descriptor counts are `threads` and `fds`.
bool counts_come_back(pid_t pid, const std::string& threads, size_t fds) {
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status_field(pid, "Threads") == threads && open_fds(pid) == fds) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A pair admitted to one service, `a` sending numbered datagrams to `b` through it at a steady
// rate on a thread of its own, and `b` receiving them on another, until stop().
class LivePair {
 public:
  LivePair(uint16_t port, std::chrono::microseconds gap) : port_(port), gap_(gap) {}
  ~LivePair() { stop(); }

  // Datagrams the kernel dropped, since start(), at the relay's socket and at b's: a machine so
  // busy that a receiver was not run in time. Every datagram lost must be among them; the relay
  // itself loses none.
  uint64_t kernel_dropped() const {
    return kernel_drops(port_) + kernel_drops(b_.port()) - drops_before_;
  }

  ::testing::AssertionResult start() {
    drops_before_ = kernel_drops(port_) + kernel_drops(b_.port());
    if (auto r = expect_answer(port_, a_, auth_request(kServiceKey, "live-a", "live"),
                               kAuthSuccess);
        !r) {
      return r;
    }
    if (auto r = expect_answer(port_, b_, auth_request(kServiceKey, "live-b", "live"),
                               kAuthSuccess);
        !r) {
      return r;
    }
    receiver_ = std::thread([this] {
      while (!done_.load() || received_.load() < sent_.load()) {
        const std::optional<Datagram> d = b_.receive(done_.load() ? kMustHappen : 200ms);
        if (!d) {
          if (done_.load()) return;
          continue;
        }
        const uint64_t seq = std::stoull(d->bytes.substr(4));
        if (seq == next_) ++next_; else out_of_order_.store(true);
        received_.fetch_add(1);
      }
    });
    sender_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      while (!done_.load()) {
        a_.send_to(port_, "seq " + std::to_string(sent_.load()));
        sent_.fetch_add(1);
        next += gap_;
        std::this_thread::sleep_until(next);
      }
    });
    return ::testing::AssertionSuccess();
  }

  // Waits until `n` more datagrams have gone out since the call.
  void let_run(uint64_t n) {
    const uint64_t until = sent_.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
    while (sent_.load() < until && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // Stops sending and waits (bounded) for what is still on its way.
  void stop() {
    done_.store(true);
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }
  uint64_t sent() const { return sent_.load(); }
  uint64_t lost() const { return sent_.load() - received_.load(); }
  bool in_order() const { return !out_of_order_.load(); }

 private:
  uint16_t port_;
  std::chrono::microseconds gap_;
  UdpNode a_, b_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
  uint64_t next_ = 0;  // receiver thread only
  std::atomic<bool> out_of_order_{false};
  uint64_t drops_before_ = 0;
  std::thread sender_, receiver_;
};

// What one reload does, and what the test checks after it.
struct ReloadCase {
  const char* name;
  const char* trigger;  // "signal" or "watch"
  // Writes the next file (or breaks it) in `dir` for the file at `path`; `live`, `other` and
  // `spare` are three free ports: the pair's service, a second service, a port not in use.
  void (*change)(const std::string& path, const std::string& dir, uint16_t live, uint16_t other,
                 uint16_t spare);
  int sighups;              // signals sent after the change (0: the watch alone)
  const char* log_line;     // the reload's line, as a regular expression
  // After the reload: which of `other` (old key), `other` (new key), `spare` (old key) admit.
  bool other_old_key, other_new_key, spare_admits;
};

std::vector<ServiceConf> two(uint16_t live, uint16_t other, std::string_view other_key) {
  return {{"127.0.0.1", live, std::string(kServiceKey)},
          {"127.0.0.1", other, std::string(other_key)}};
}

const ReloadCase kCases[] = {
    {"unchanged", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t other, uint16_t) {
       // The same services, written otherwise: members in another order, another version.
       replace_file(path, R"({"version":"2","reload":"signal","services":[{"key":")" +
                              std::string(kServiceKey) + R"(","port":)" + std::to_string(live) +
                              R"(,"ip":"127.0.0.1"},{"ip":"127.0.0.1","port":)" +
                              std::to_string(other) + R"(,"key":")" + std::string(kOtherKey) +
                              R"("}]})");
     },
     1, R"(config reloaded: 0 added, 0 removed, 0 re-keyed, 2 unchanged, 0 retried, version 2)",
     true, false, false},
    {"key only", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t other, uint16_t) {
       replace_file(path, reload_config(two(live, other, kNewKey), "signal"));
     },
     1, R"(config reloaded: 0 added, 0 removed, 1 re-keyed, 1 unchanged, 0 retried)", false, true,
     false},
    {"added", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t other,
        uint16_t spare) {
       std::vector<ServiceConf> s = two(live, other, kOtherKey);
       s.push_back({"127.0.0.1", spare, std::string(kOtherKey)});
       replace_file(path, reload_config(s, "signal"));
     },
     1, R"(config reloaded: 1 added, 0 removed, 0 re-keyed, 2 unchanged, 0 retried)", true, false,
     true},
    {"removed", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t, uint16_t) {
       replace_file(path, reload_config({{"127.0.0.1", live, std::string(kServiceKey)}}, "signal"));
     },
     1, R"(config reloaded: 0 added, 1 removed, 0 re-keyed, 1 unchanged, 0 retried)", false,
     false, false},
    {"port changed", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t, uint16_t spare) {
       replace_file(path, reload_config(two(live, spare, kOtherKey), "signal"));
     },
     1, R"(config reloaded: 1 added, 1 removed, 0 re-keyed, 1 unchanged, 0 retried)", false,
     false, true},
    {"unreadable file", "signal",
     [](const std::string& path, const std::string&, uint16_t, uint16_t, uint16_t) {
       ASSERT_EQ(::unlink(path.c_str()), 0);
     },
     1, R"(config reload failed, the services run on unchanged: Error reading file: .*)", true,
     false, false},
    {"broken file", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t other, uint16_t) {
       std::string half = reload_config(two(live, other, kNewKey), "signal");
       replace_file(path, half.substr(0, half.size() / 2));
     },
     1, R"(config reload failed, the services run on unchanged: Error parsing JSON: .*)", true,
     false, false},
    {"the same file again", "signal",
     [](const std::string&, const std::string&, uint16_t, uint16_t, uint16_t) {},
     1, R"(config reloaded: 0 added, 0 removed, 0 re-keyed, 2 unchanged, 0 retried)", true, false,
     false},
    {"a signal burst", "signal",
     [](const std::string& path, const std::string&, uint16_t live, uint16_t other,
        uint16_t spare) {
       std::vector<ServiceConf> s = two(live, other, kNewKey);
       s.push_back({"127.0.0.1", spare, std::string(kOtherKey)});
       replace_file(path, reload_config(s, "signal"));
     },
     20, R"(config reloaded: 1 added, 0 removed, 1 re-keyed, 1 unchanged, 0 retried)", false, true,
     true},
    {"the directory swap of a volume update", "watch",
     [](const std::string&, const std::string& dir, uint16_t live, uint16_t other,
        uint16_t spare) {
       // What kubelet does: a new timestamped folder, a new link to it, renamed over ..data.
       std::vector<ServiceConf> s = two(live, other, kNewKey);
       s.push_back({"127.0.0.1", spare, std::string(kOtherKey)});
       const std::string next = dir + "/..2027_01_02_00_00_02.2";
       ASSERT_EQ(::mkdir(next.c_str(), 0755), 0);
       { std::ofstream(next + "/relay_conf.json") << reload_config(s, "watch"); }
       ASSERT_EQ(::symlink("..2027_01_02_00_00_02.2", (dir + "/..data_tmp").c_str()), 0);
       ASSERT_EQ(std::rename((dir + "/..data_tmp").c_str(), (dir + "/..data").c_str()), 0);
     },
     0, R"(config reloaded: 1 added, 0 removed, 1 re-keyed, 1 unchanged, 0 retried)", false, true,
     true},
};

class Reload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, AppliesTheFileAndThePairOnAnUnchangedServiceLosesNothing) {
  const ReloadCase& c = GetParam();
  TempDir dir;
  const uint16_t live = free_udp_port(), other = free_udp_port(), spare = free_udp_port();
  ASSERT_TRUE(live != other && other != spare && live != spare);
  const std::string start = reload_config(two(live, other, kOtherKey), c.trigger);
  std::string path;
  if (std::string_view(c.trigger) == "watch") {
    // A Secret's volume: the file is a link through ..data to a timestamped folder.
    const std::string first = dir.path() + "/..2027_01_02_00_00_01.1";
    ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
    { std::ofstream(first + "/relay_conf.json") << start; }
    ASSERT_EQ(::symlink("..2027_01_02_00_00_01.1", (dir.path() + "/..data").c_str()), 0);
    path = dir.path() + "/relay_conf.json";
    ASSERT_EQ(::symlink("..data/relay_conf.json", path.c_str()), 0);
  } else {
    path = dir.write("relay_conf.json", start);
  }
  ServerProcess server({path});
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), live, kMustHappen));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), other, kMustHappen));
  LivePair pair(live, 1000us);
  ASSERT_TRUE(pair.start());
  pair.let_run(100);

  const size_t mark = server.log_mark();
  c.change(path, dir.path(), live, other, spare);
  if (c.sighups > 1) {
    // A burst that surely lands at once, however busy the machine: sent while the server is
    // stopped, so that all of it is pending when it goes on.
    ::kill(server.pid(), SIGSTOP);
    ASSERT_TRUE(state_becomes(server.pid(), 'T'));
    for (int i = 0; i < c.sighups; ++i) ::kill(server.pid(), SIGHUP);
    ::kill(server.pid(), SIGCONT);
  } else if (c.sighups == 1) {
    ::kill(server.pid(), SIGHUP);
  }
  ASSERT_TRUE(server.wait_for_log_matching(std::regex(c.log_line), kMustHappen, mark))
      << server.err();
  pair.let_run(100);

  // Each service as the reload left it. A refused key is answered with result 2; a service
  // that is gone answers nothing.
  UdpNode probe;
  const std::string gone_or_refused = std::string_view(c.name) == "removed" ||
                                              std::string_view(c.name) == "port changed"
                                          ? ""
                                          : kAuthKeyFailed;
  if (c.other_old_key) {
    EXPECT_TRUE(expect_answer(other, probe, auth_request(kOtherKey, "o1", "o"), kAuthSuccess));
  } else if (gone_or_refused.empty()) {
    probe.send_to(other, auth_request(kOtherKey, "o1", "o"));
    EXPECT_TRUE(receives_nothing(probe));
  } else {
    EXPECT_TRUE(expect_answer(other, probe, auth_request(kOtherKey, "o1", "o"), kAuthKeyFailed));
  }
  if (c.other_new_key) {
    UdpNode fresh;
    EXPECT_TRUE(expect_answer(other, fresh, auth_request(kNewKey, "o2", "o"), kAuthSuccess));
  }
  if (c.spare_admits) {
    ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), spare, kMustHappen))
        << server.out();
    UdpNode fresh;
    EXPECT_TRUE(expect_answer(spare, fresh, auth_request(kOtherKey, "s1", "s"), kAuthSuccess));
  }

  // A burst is one reload (with at most one more after it, for signals that came in while it
  // ran: here, with all of them pending before it began, none).
  if (c.sighups > 1) {
    std::this_thread::sleep_for(kMustNotHappen);  // room for a reload that should not come
    size_t reloads = 0;
    for (const std::string& line : server.log_bodies_since(mark)) {
      if (line.starts_with("config reload")) ++reloads;
    }
    EXPECT_EQ(reloads, 1u);
  }

  pair.stop();
  EXPECT_GE(pair.sent(), 200u);
  // Lost: none, or on a machine too busy to run a receiver in time, only what the kernel dropped
  // at a full receive queue (the line below says how many).
  EXPECT_EQ(pair.lost(), pair.kernel_dropped()) << "sent " << pair.sent();
  if (pair.lost() != 0) std::cout << "kernel drops at full queues: " << pair.lost() << "\n";
  if (pair.lost() == 0) {
    EXPECT_TRUE(pair.in_order());
  }
  EXPECT_FALSE(server.exited());
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey), std::string(kOtherKey),
                                   std::string(kNewKey)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Reload, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The headline case: a thousand services and a pair at 5,000 datagrams a second on one of them;
// one reload adds a service, removes one and re-keys one; then a broken file.
TEST(ReloadAtScale, AddRemoveRekeyAmongAThousandLosesNothingAndGivesBackThreadsAndFds) {
  constexpr size_t kServices = 1000;
  // Every service bound, or the start is tried again on other ports: the machine is shared, and
  // another program may take a port between its pick and the server's bind.
  std::vector<uint16_t> ports;
  std::vector<ServiceConf> services;
  TempDir dir;
  std::string path;
  std::unique_ptr<ServerProcess> running;
  for (int attempt = 0; attempt < 3 && !running; ++attempt) {
    ports.clear();
    services.clear();
    for (size_t i = 0; i <= kServices; ++i) ports.push_back(free_udp_port());
    for (size_t i = 0; i < kServices; ++i) {
      services.push_back({"127.0.0.1", ports[i], std::string(i == 2 ? kOtherKey : kServiceKey)});
    }
    path = dir.write("relay_conf.json", reload_config(services, "signal"));
    auto started = std::make_unique<ServerProcess>(std::vector<std::string>{path});
    const std::vector<uint16_t> served(ports.begin(), ports.end() - 1);
    const auto deadline = std::chrono::steady_clock::now() + 20000ms;
    bool bound = false;
    while (std::chrono::steady_clock::now() < deadline &&
           started->out().find("listen udp4") == std::string::npos && !(bound = all_bound(served))) {
      std::this_thread::sleep_for(20ms);
    }
    if (bound) running = std::move(started);
  }
  ASSERT_TRUE(running) << "no start with every service bound";
  ServerProcess& server = *running;
  for (uint16_t p : {ports[0], ports[1], ports[2], ports[kServices - 1]}) {
    ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), p, 20000ms));
  }
  LivePair pair(ports[0], 200us);  // 5,000 a second
  ASSERT_TRUE(pair.start());
  pair.let_run(5000);
  const std::string threads = status_field(server.pid(), "Threads");
  const size_t fds = open_fds(server.pid());

  // Removed: ports[1]. Re-keyed: ports[2]. Added: ports[kServices].
  std::vector<ServiceConf> next = services;
  next.erase(next.begin() + 1);
  next[1].key = std::string(kNewKey);
  next.push_back({"127.0.0.1", ports[kServices], std::string(kNewKey)});
  replace_file(path, reload_config(next, "signal"));
  const size_t mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  // A thousand workers starting on a shared machine: a longer wait than kMustHappen.
  ASSERT_TRUE(server.wait_for_log(
      "config reloaded: 1 added, 1 removed, 1 re-keyed, 998 unchanged, 0 retried", 20000ms,
      mark))
      << ::testing::PrintToString(server.log_bodies_since(mark));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), ports[kServices], kMustHappen));
  UdpNode n1, n2, n3, n4;
  EXPECT_TRUE(expect_answer(ports[kServices], n1, auth_request(kNewKey, "x", "x"), kAuthSuccess));
  n2.send_to(ports[1], auth_request(kServiceKey, "y", "y"));
  EXPECT_TRUE(receives_nothing(n2));
  EXPECT_TRUE(expect_answer(ports[2], n3, auth_request(kOtherKey, "z", "z"), kAuthKeyFailed));
  EXPECT_TRUE(expect_answer(ports[2], n4, auth_request(kNewKey, "z", "z"), kAuthSuccess));
  EXPECT_TRUE(server.wait_for_log("exit 1 relay core process", kMustHappen, mark));
  EXPECT_TRUE(server.wait_for_log("enter  1000 relay core process", kMustHappen, mark));
  EXPECT_TRUE(counts_come_back(server.pid(), threads, fds))
      << "threads " << status_field(server.pid(), "Threads") << " (was " << threads << "), fds "
      << open_fds(server.pid()) << " (was " << fds << ")";

  // A broken file: the previous configuration stays in force, the process up.
  replace_file(path, "{\"services\": [");
  const size_t broken = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log_matching(
      std::regex("config reload failed, the services run on unchanged: Error parsing JSON: .*"),
      kMustHappen, broken));
  UdpNode n5;
  EXPECT_TRUE(expect_answer(ports[kServices], n5, auth_request(kNewKey, "w", "w"), kAuthSuccess));
  pair.let_run(1000);
  pair.stop();
  EXPECT_EQ(pair.lost(), pair.kernel_dropped()) << "sent " << pair.sent();
  if (pair.lost() != 0) std::cout << "kernel drops at full queues: " << pair.lost() << "\n";
  if (pair.lost() == 0) {
    EXPECT_TRUE(pair.in_order());
  }
  EXPECT_FALSE(server.exited());
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey), std::string(kOtherKey),
                                   std::string(kNewKey)}));
}

// The series of a reload: an added service's at 0, a removed one's gone, the outcome and the
// version; a failed reload keeps the version of the file in force.
TEST(ReloadMetrics, SeriesFollowTheServicesAndTheOutcome) {
  const uint16_t a = free_udp_port(), b = free_udp_port(), c = free_udp_port();
  TempDir dir;
  const auto file = [&](uint16_t second, std::string_view version) {
    std::string json = reload_config({{"127.0.0.1", a, std::string(kServiceKey)},
                                      {"127.0.0.1", second, std::string(kServiceKey)}},
                                     "signal", R"("version":)" + json_quote(version));
    json.erase(json.rfind('}'));
    return json + R"(,"metrics":{"ip":"127.0.0.1","port":0}})";
  };
  const std::string path = dir.write("relay_conf.json", file(b, "v1"));
  ServerProcess server({path});
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), b, kMustHappen));
  const int port = metrics_port(server);  // waits for the line
  ASSERT_NE(port, 0) << server.out();
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  std::string before = scrape(port);
  EXPECT_TRUE(has(before, R"(relay_config_reloads_total{result="success"} 0)")) << before;
  EXPECT_TRUE(has(before, R"(relay_config_last_reload_successful 1)"));
  EXPECT_TRUE(has(before, R"(relay_config_version_info{version="v1"} 1)"));
  EXPECT_TRUE(has(before, "relay_forwarded_datagrams_total{ip=\"127.0.0.1\",port=\"" +
                              std::to_string(b) + "\"} 0"));

  replace_file(path, file(c, "v2"));
  size_t mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log_matching(std::regex("config reloaded: 1 added, 1 removed.*"),
                                           kMustHappen, mark));
  const std::string after = scrape(port);
  EXPECT_TRUE(has(after, R"(relay_config_reloads_total{result="success"} 1)")) << after;
  EXPECT_TRUE(has(after, R"(relay_config_version_info{version="v2"} 1)"));
  EXPECT_TRUE(has(after, "relay_forwarded_datagrams_total{ip=\"127.0.0.1\",port=\"" +
                             std::to_string(c) + "\"} 0"));
  EXPECT_EQ(after.find("port=\"" + std::to_string(b) + "\""), std::string::npos);
  EXPECT_TRUE(has(after, "relay_services 2"));

  replace_file(path, "[");
  mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log_matching(std::regex("config reload failed.*"), kMustHappen,
                                           mark));
  const std::string failed = scrape(port);
  EXPECT_TRUE(has(failed, R"(relay_config_reloads_total{result="failure"} 1)")) << failed;
  EXPECT_TRUE(has(failed, R"(relay_config_last_reload_successful 0)"));
  EXPECT_TRUE(has(failed, R"(relay_config_version_info{version="v2"} 1)"));
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// A reload may leave no service: the process stays, and a later reload brings one back.
TEST(ReloadEdges, NoServiceLeftKeepsTheProcessAndARepeatedPairIsRefused) {
  const uint16_t a = free_udp_port();
  TempDir dir;
  const std::vector<ServiceConf> one = {{"127.0.0.1", a, std::string(kServiceKey)}};
  const std::string path = dir.write("relay_conf.json", reload_config(one, "signal"));
  ServerProcess server({path});
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), a, kMustHappen));

  replace_file(path, R"({"reload":"signal","services":[]})");
  size_t mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log(
      "config reloaded: 0 added, 1 removed, 0 re-keyed, 0 unchanged, 0 retried", kMustHappen,
      mark));
  EXPECT_FALSE(server.wait_for_exit(kMustNotHappen).has_value());
  EXPECT_FALSE(server.wait_for_log("relay server stop...", kMustNotHappen));

  // The same pair twice: refused whole, nothing started.
  replace_file(path, reload_config({one[0], one[0]}, "signal"));
  mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log(
      "config reload failed, the services run on unchanged: services[1] repeats the address "
      "and port 127.0.0.1 " + std::to_string(a) + " of an earlier service",
      kMustHappen, mark));

  // Back again, with a number never used before.
  replace_file(path, reload_config(one, "signal"));
  mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log("enter  1 relay core process", kMustHappen, mark));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), a, kMustHappen));
  UdpNode n;
  EXPECT_TRUE(expect_answer(a, n, auth_request(kServiceKey, "x", "x"), kAuthSuccess));
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// A service whose bind failed is tried again by the next reload, in its own position.
TEST(ReloadEdges, AFailedBindIsTriedAgain) {
  const uint16_t a = free_udp_port(), held_port = free_udp_port();
  TempDir dir;
  const std::vector<ServiceConf> s = {{"127.0.0.1", a, std::string(kServiceKey)},
                                      {"127.0.0.1", held_port, std::string(kServiceKey)}};
  const std::string path = dir.write("relay_conf.json", reload_config(s, "signal"));
  std::optional<PortHolder> held;
  held.emplace(held_port);
  ASSERT_TRUE(held->held());
  ServerProcess server({path});
  ASSERT_TRUE(server.wait_for_stdout_line("listen udp4 127.0.0.1:" + std::to_string(held_port) +
                                          ": bind: Address already in use"));
  ASSERT_TRUE(server.wait_for_log_matching(std::regex("exit relay core process, .*")));
  held.reset();
  const size_t mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log(
      "config reloaded: 0 added, 0 removed, 0 re-keyed, 1 unchanged, 1 retried", kMustHappen,
      mark));
  EXPECT_TRUE(server.wait_for_log("enter  1 relay core process", kMustHappen, mark));
  UdpNode n;
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), held_port, kMustHappen));
  EXPECT_TRUE(expect_answer(held_port, n, auth_request(kServiceKey, "x", "x"), kAuthSuccess));
}

// A service whose worker's thread could not be started is started by the next reload, in its own
// position, like one whose bind failed.
TEST(ReloadEdges, AWorkerWhoseThreadNeverStartedIsStartedAgain) {
  const uint16_t a = free_udp_port(), b = free_udp_port();
  TempDir dir;
  const std::string path = dir.write(
      "relay_conf.json", reload_config({{"127.0.0.1", a, std::string(kServiceKey)},
                                        {"127.0.0.1", b, std::string(kServiceKey)}},
                                       "signal"));
  ChildOptions options;
  options.env = std::vector<std::string>{
      "LD_PRELOAD=" RELAY_FAIL_THREAD_LIB, "RELAY_TEST_FAIL_THREADS=2",  // the second worker's
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  ServerProcess server({path}, options);
  ASSERT_TRUE(server.wait_for_log_matching(
      std::regex("start relay core process failed: 1 pthread_create: .+")));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), a, kMustHappen));
  const size_t mark = server.log_mark();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_for_log(
      "config reloaded: 0 added, 0 removed, 0 re-keyed, 1 unchanged, 1 retried", kMustHappen,
      mark))
      << server.err();
  ASSERT_TRUE(server.wait_for_log("enter  1 relay core process", kMustHappen, mark));
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), b, kMustHappen));
  UdpNode n;
  EXPECT_TRUE(expect_answer(b, n, auth_request(kServiceKey, "x", "x"), kAuthSuccess));
}

// Without the member: nothing is blocked, no thread is added, and SIGHUP ends the process by
// its default action. Side by side with the same file and the member, which blocks SIGHUP and
// has one thread more (a sanitizer's threads, if any, are in both).
TEST(ReloadAbsent, SighupStillKillsAndNothingIsBlockedOrAdded) {
  const uint16_t a = free_udp_port(), b = free_udp_port();
  TempDir dir;
  const std::vector<ServiceConf> one = {{"127.0.0.1", a, std::string(kServiceKey)}};
  const std::vector<ServiceConf> other = {{"127.0.0.1", b, std::string(kServiceKey)}};
  ServerProcess without({dir.write("without.json", config_json(one))});
  ServerProcess with({dir.write("with.json", reload_config(other, "signal"))});
  ASSERT_TRUE(wait_udp_bound(without.pid(), htonl(INADDR_LOOPBACK), a, kMustHappen));
  ASSERT_TRUE(wait_udp_bound(with.pid(), htonl(INADDR_LOOPBACK), b, kMustHappen));
  const int threads_without = std::stoi(status_field(without.pid(), "Threads"));
  // The listener may still be opening its descriptors: wait for its thread, not for a count of
  // descriptors taken before it was there.
  const std::string threads_with = std::to_string(threads_without + 1);
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (status_field(with.pid(), "Threads") != threads_with &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status_field(with.pid(), "Threads"), threads_with);
  // SIGHUP is signal 1: the lowest bit of the mask.
  EXPECT_EQ(std::stoull(status_field(without.pid(), "SigBlk"), nullptr, 16) & 1u, 0u);
  EXPECT_EQ(std::stoull(status_field(with.pid(), "SigBlk"), nullptr, 16) & 1u, 1u);
  ::kill(without.pid(), SIGHUP);
  const std::optional<int> status = without.wait_for_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << describe_status(*status);
  for (const std::string& line : without.log_bodies()) EXPECT_NE(line, "relay server stop...");
}

}  // namespace
}  // namespace e2e
