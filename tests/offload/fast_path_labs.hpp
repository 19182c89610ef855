// Fixtures of the fast path's tests: a namespace whose loopback carries a service, and three
// namespaces with a relay routing between two nodes. Each test makes its own and removes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netns_lab.hpp"
#include "offload/kernel_fast_path.hpp"
#include "support/skip.hpp"

namespace fp_lab {

// Skips where the fast path cannot be had at all, fails where it should have loaded.
#define OPEN_OR_SKIP(fp, addrs)                                                            \
  do {                                                                                     \
    Error open_error = KernelFastPath::open(addrs, &(fp));                                 \
    if (!open_error.ok()) {                                                                \
      const std::string& t = open_error.text();                                            \
      if (t.find("CAP_BPF") != std::string::npos || t.find("Linux 6.6") != std::string::npos) \
        RELAY_SKIP() << t;                                                                 \
      FAIL() << t;                                                                         \
    }                                                                                      \
  } while (0)

#define NAMESPACES_OR_SKIP()                                              \
  do {                                                                    \
    std::string why_not = cannot_make_namespaces();                       \
    if (!why_not.empty()) RELAY_SKIP() << why_not;                        \
  } while (0)

// Expects `to` to receive `payload` from `from` next.
inline void expect_next(const Udp& to, const std::vector<uint8_t>& payload, const NodeAddr& from,
                 const char* what) {
  auto got = to.receive();
  ASSERT_TRUE(got.has_value()) << what << ": nothing arrived";
  EXPECT_EQ(got->payload.size(), payload.size()) << what;
  EXPECT_TRUE(got->payload == payload) << what;
  EXPECT_EQ(got->from.text(), from.text()) << what;
}

inline bool counts_equal(const FastPathCounts& a, const FastPathCounts& b) {
  return a.datagrams == b.datagrams && a.bytes == b.bytes && a.failed == b.failed;
}

inline std::string text(const FastPathCounts& c) {
  return std::to_string(c.datagrams) + " datagrams, " + std::to_string(c.bytes) + " bytes, " +
         std::to_string(c.failed) + " failed";
}

// One namespace whose loopback carries a service and two nodes on addresses of their own.
class LoopbackLab : public ::testing::Test {
 protected:
  void SetUp() override {
    NAMESPACES_OR_SKIP();
    ns_ = std::make_unique<Netns>("lo");
    ASSERT_TRUE(ns_->ok());
    scope_ = std::make_unique<NetnsScope>(*ns_);
    ASSERT_TRUE(scope_->entered());
    up_ = std::make_unique<Udp>(addr("0.0.0.0", 5000));  // what goes up lands here
    a_ = std::make_unique<Udp>(kA);
    b_ = std::make_unique<Udp>(kB);
    raw_ = std::make_unique<RawSender>();
  }
  void TearDown() override {
    fp_.reset();
    raw_.reset();
    a_.reset();
    b_.reset();
    up_.reset();
    scope_.reset();
    ns_.reset();
  }

  const NodeAddr kService = addr("127.0.0.1", 5000);
  const NodeAddr kA = addr("127.0.0.2", 4001);
  const NodeAddr kB = addr("127.0.0.3", 4002);
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<NetnsScope> scope_;
  std::unique_ptr<Udp> up_, a_, b_;
  std::unique_ptr<RawSender> raw_;
  std::unique_ptr<KernelFastPath> fp_;
};

// Node A -- veth -- relay -- veth -- node B, the relay routing between two networks:
//   A 192.0.2.2/24 (a0) -- (ra) 192.0.2.1   relay   198.51.100.1 (rb) -- (b0) 198.51.100.2/24 B
// Both sides carry jumbo frames (so that more than 1500 bytes pass unfragmented). Receive
// checksum offload is off on ra and b0 and transmit offload on rb, so that every checksum the
// program touched is verified in software at B, whether A's kernel completed it (raw packets)
// or left it to the device (an ordinary socket).
struct RoutedCase {
  const char* service_ip;
  const char* source_ip;  // what forwarded datagrams leave from
};

class RoutedNet {
 protected:
  // Makes the namespaces and links, and enters the relay's namespace, for a service on
  // `service_ip` port 5000.
  void build(const RoutedCase& c) {
    NAMESPACES_OR_SKIP();
    a_ns_ = std::make_unique<Netns>("a");
    r_ns_ = std::make_unique<Netns>("r");
    b_ns_ = std::make_unique<Netns>("b");
    ASSERT_TRUE(a_ns_->ok() && r_ns_->ok() && b_ns_->ok());
    const std::string a = a_ns_->name(), b = b_ns_->name();
    for (const std::string& c : {
             "link add ra type veth peer name a0 netns " + a,
             "link add rb type veth peer name b0 netns " + b, std::string("addr add 192.0.2.1/24 dev ra"),
             std::string("addr add 198.51.100.1/24 dev rb"), std::string("link set ra mtu 9000 up"),
             std::string("link set rb mtu 9000 up")})
      ASSERT_EQ(r_ns_->ip(c), 0) << c;
    ASSERT_EQ(a_ns_->ip("addr add 192.0.2.2/24 dev a0"), 0);
    ASSERT_EQ(a_ns_->ip("link set a0 mtu 9000 up"), 0);
    ASSERT_EQ(a_ns_->ip("route add default via 192.0.2.1"), 0);
    ASSERT_EQ(b_ns_->ip("addr add 198.51.100.2/24 dev b0"), 0);
    ASSERT_EQ(b_ns_->ip("link set b0 mtu 9000 up"), 0);
    ASSERT_EQ(b_ns_->ip("route add default via 198.51.100.1"), 0);
    ASSERT_EQ(r_ns_->exec("sysctl -qw net.ipv4.ip_forward=1"), 0);
    {
      NetnsScope in(*a_ns_);
      ASSERT_TRUE(in.entered());
      a_ = std::make_unique<Udp>(kA);
      raw_a_ = std::make_unique<RawSender>();
    }
    {
      NetnsScope in(*b_ns_);
      ASSERT_TRUE(in.entered());
      ASSERT_TRUE(rx_checksum_off("b0"));
      b_ = std::make_unique<Udp>(kB);
    }
    r_scope_ = std::make_unique<NetnsScope>(*r_ns_);
    ASSERT_TRUE(r_scope_->entered());
    ASSERT_TRUE(rx_checksum_off("ra"));
    ASSERT_TRUE(tx_checksum_off("rb"));
    service_ = addr(c.service_ip, 5000);
    source_ = addr(c.source_ip, 5000);
    up_ = std::make_unique<Udp>(service_);  // the service's own socket: its sends are the relay's
  }
  void tear_down() {
    fp_.reset();
    a_.reset();
    b_.reset();
    raw_a_.reset();
    up_.reset();
    r_scope_.reset();
    a_ns_.reset();
    r_ns_.reset();
    b_ns_.reset();
  }

  const NodeAddr kA = addr("192.0.2.2", 4001);
  const NodeAddr kB = addr("198.51.100.2", 4002);
  NodeAddr service_, source_;
  std::unique_ptr<Netns> a_ns_, r_ns_, b_ns_;
  std::unique_ptr<NetnsScope> r_scope_;
  std::unique_ptr<Udp> a_, b_, up_;
  std::unique_ptr<RawSender> raw_a_;
  std::unique_ptr<KernelFastPath> fp_;
};

class RoutedLab : public ::testing::TestWithParam<RoutedCase>, protected RoutedNet {
 protected:
  void SetUp() override { build(GetParam()); }
  void TearDown() override { tear_down(); }
};

}  // namespace fp_lab
