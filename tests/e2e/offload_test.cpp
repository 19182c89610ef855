// The real relay-server with "offload": true, inside a network namespace of the test's own
// (root only): what the fast path must leave to the worker still reaches it, and what it
// forwards is counted exactly. Skipped where the namespace cannot be made or the fast path
// cannot start on this machine (an old kernel, no CAP_BPF, a build without the program).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "harness.hpp"
#include "metrics_client.hpp"
#include "support/skip.hpp"

namespace e2e {
namespace {

// The value of the sample `series` (with its labels, as written) in a scrape; -1 when absent.
double sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

class Offload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) RELAY_SKIP() << "the fast path's end-to-end test needs root";
    // A namespace of this test alone, which the server inherits; it goes when both have left
    // it (TearDown returns the test process to the namespace it came from).
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      const int err = errno;
      if (home_ >= 0) ::close(home_);
      home_ = -1;  // still in the namespace it came from: nothing for TearDown to undo
      RELAY_SKIP() << "cannot make a network namespace: " << std::strerror(err);
    }
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    port_ = free_udp_port();
    // The namespace is the test's own: the system may pick the endpoint's port.
    std::string conf = config_with_metrics({{"127.0.0.1", port_}}, 0);
    conf.erase(conf.rfind('}'));
    conf += R"(,"offload":true})";
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{dir_.write("c.json", conf)});
    ASSERT_TRUE(server_->spawned());
    ASSERT_TRUE(wait_udp_bound(server_->pid(), htonl(INADDR_LOOPBACK), port_, kMustHappen));
    ASSERT_TRUE(server_->wait_until(
        [](const std::string& out, const std::string&) {
          return out.find("Metrics: http://") != std::string::npos;
        },
        kMustHappen));
    metrics_ = metrics_port(*server_);
    ASSERT_GT(metrics_, 0) << server_->out();
    static const std::regex kStarted("fast path (on .*|not started: .*)");
    ASSERT_TRUE(server_->wait_for_log_matching(kStarted)) << server_->err();
    for (const std::string& body : server_->log_bodies()) {
      if (body.rfind("fast path not started: ", 0) != 0) continue;
      if (body.find("CAP_BPF") != std::string::npos ||
          body.find("Linux 6.6") != std::string::npos ||
          body.find("no BPF loader") != std::string::npos) {
        RELAY_SKIP() << body;
      }
      FAIL() << body;
    }
    a_ = std::make_unique<UdpNode>();
    b_ = std::make_unique<UdpNode>();
    ASSERT_TRUE(admit(*a_, "a", "r"));
    ASSERT_TRUE(admit(*b_, "b", "r"));
  }

  void TearDown() override {
    server_.reset();
    a_.reset();
    b_.reset();
    if (home_ >= 0) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
  }

  ::testing::AssertionResult admit(const UdpNode& node, const char* id, const char* room) {
    return expect_answer(port_, node, auth_request(kServiceKey, id, room), kAuthSuccess);
  }
  std::string labels() const {
    return "{ip=\"127.0.0.1\",port=\"" + std::to_string(port_) + "\"}";
  }

  int home_ = -1;
  TempDir dir_;
  uint16_t port_ = 0;
  int metrics_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<UdpNode> a_, b_;  // made in the namespace, once SetUp has entered it
};

TEST_F(Offload, WhatTheWorkerMustSeeStillReachesIt) {
  // Data goes through (the fast path's, as the scrape below shows).
  ASSERT_TRUE(expect_relayed(port_, *a_, *b_, "through"));
  // An admitted node's control datagram is answered, and its partner gets nothing.
  ASSERT_TRUE(expect_answer(port_, *a_, auth_request(kServiceKey, "a", "r"), kAuthSuccess));
  EXPECT_TRUE(receives_nothing(*b_));
  EXPECT_TRUE(server_->wait_for_log("addr is valid , it's a dup auth request"));
  // A datagram longer than a receive slot arrives cut, as without the fast path.
  const std::string long_one(1700, 'L');
  EXPECT_TRUE(expect_relayed(port_, *a_, *b_, long_one, long_one.substr(0, 1500)));
  // A stranger's datagram is logged as unknown and reaches no one.
  const size_t mark = server_->log_mark();
  UdpNode stranger;
  stranger.send_to(port_, "who?");
  EXPECT_TRUE(server_->wait_for_log("unknown packet, abort it", kMustHappen, mark));
  EXPECT_TRUE(receives_nothing(*a_));
  EXPECT_TRUE(receives_nothing(*b_));
  const std::string text = scrape(metrics_);
  EXPECT_GE(sample(text, "relay_offload_forwarded_datagrams_total" + labels()), 1)
      << "the fast path forwarded nothing";
  EXPECT_EQ(sample(text, "relay_offload_active" + labels()), 1);
}

TEST_F(Offload, ForwardedCountsAreWhatThePartnersReceived) {
  uint64_t received = 0;
  // Bursts that the partner's socket holds whole, both ways, mixed sizes.
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 50; ++i) {
      a_->send_to(port_, std::string(static_cast<size_t>(1 + (burst * 50 + i) % 1400), 'x'));
      b_->send_to(port_, "y");
    }
    for (int i = 0; i < 50; ++i) {
      if (b_->receive(kMustHappen)) ++received;
      if (a_->receive(kMustHappen)) ++received;
    }
  }
  EXPECT_EQ(received, 2000u);
  EXPECT_TRUE(receives_nothing(*b_));
  const std::string text = scrape(metrics_);
  EXPECT_EQ(sample(text, "relay_forwarded_datagrams_total" + labels()),
            static_cast<double>(received));
  EXPECT_GT(sample(text, "relay_offload_forwarded_datagrams_total" + labels()), 0);
}

TEST_F(Offload, AfterARoomSwitchTheEvictedPartnerReceivesNothing) {
  ASSERT_TRUE(expect_relayed(port_, *a_, *b_, "before"));
  UdpNode c;
  ASSERT_TRUE(admit(c, "c", "another room"));
  for (int i = 0; i < 200; ++i) a_->send_to(port_, "after");
  EXPECT_TRUE(receives_nothing(*b_));
  EXPECT_TRUE(receives_nothing(c));
  EXPECT_TRUE(server_->wait_for_log_count("unknown packet, abort it", 1));
  const std::string text = scrape(metrics_);
  EXPECT_EQ(sample(text, "relay_offload_active" + labels()), 0);
  // The counts of the removed pair stay.
  EXPECT_EQ(sample(text, "relay_forwarded_datagrams_total" + labels()), 1);
}

}  // namespace
}  // namespace e2e
