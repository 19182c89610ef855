// What the fast path bypasses on the relay's host, and what still holds, measured: one
// datagram from A to the service at a time, with a rule set up in the relay's namespace, once
// relayed in user space (no entry; a forwarder in this test does the worker's job from the
// service's socket) and once with the pair installed. Each cell says how the datagram reached
// B: through the kernel's fast path, through user space, or not at all. The table this prints
// is the one in docs/operators-guide.md ("What the fast path bypasses"); the test holds it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "fast_path_labs.hpp"
#include "support/skip.hpp"

using namespace fp_lab;

namespace {

enum class Reached { kKernel, kUserSpace, kNot };

const char* shown(Reached r) {
  switch (r) {
    case Reached::kKernel:
      return "kernel";
    case Reached::kUserSpace:
      return "user space";
    case Reached::kNot:
      return "dropped";
  }
  return "?";
}

enum class Special { kNone, kFullSocket, kSocketMark };

struct Row {
  const char* what;
  std::vector<std::string> setup;  // `ip netns exec RELAY ...` commands
  std::vector<std::string> undo;
  Special special;
  Reached user_space;  // expected without the pair installed
  Reached fast_path;   // expected with it
};

// The worker's job for what reaches the service's socket: `from`'s datagrams on to `to`.
class UserSpaceRelay {
 public:
  UserSpaceRelay(const Udp& socket, const NodeAddr& from, const NodeAddr& to)
      : thread_([this, &socket, from, to] {
          while (!stop_.load()) {
            if (paused_.load()) {
              std::this_thread::yield();
              continue;
            }
            auto got = socket.receive(std::chrono::milliseconds(20));
            if (got && got->from == from) (void)socket.send(got->payload, to);
          }
        }) {}
  ~UserSpaceRelay() {
    stop_ = true;
    thread_.join();
  }
  UserSpaceRelay(const UserSpaceRelay&) = delete;
  UserSpaceRelay& operator=(const UserSpaceRelay&) = delete;
  void pause(bool p) { paused_ = p; }

 private:
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread thread_;
};

// Sends one datagram from `a` to `to` and tells how it reached `b`.
Reached attempt(const KernelFastPath& fp, const NodeAddr& service, const Udp& a, const Udp& b,
                uint8_t seed, const NodeAddr& to) {
  uint64_t before = fp.read(service).datagrams;
  std::vector<uint8_t> p = bytes(32, seed);
  EXPECT_TRUE(a.send(p, to));
  auto got = b.receive(std::chrono::milliseconds(500));
  if (!got) return Reached::kNot;
  EXPECT_TRUE(got->payload == p);
  return fp.read(service).datagrams > before ? Reached::kKernel : Reached::kUserSpace;
}

bool have_netfilter_tools() {
  return ::system("command -v iptables >/dev/null && command -v conntrack >/dev/null") == 0;
}
#define NETFILTER_TOOLS_OR_SKIP() \
  if (!have_netfilter_tools())    \
  RELAY_SKIP() << "needs iptables and conntrack (apt-get install -y iptables conntrack)"

class Bypass : public ::testing::Test, protected RoutedNet {
 protected:
  void SetUp() override {
    NETFILTER_TOOLS_OR_SKIP();
    build({"192.0.2.1", "192.0.2.1"});
  }
  void TearDown() override {
    relay_.reset();
    tear_down();
  }
  Reached attempt(uint8_t seed, const NodeAddr& to) {
    return ::attempt(*fp_, service_, *a_, *b_, seed, to);
  }
  std::unique_ptr<UserSpaceRelay> relay_;
};

TEST_F(Bypass, WhatTheFastPathBypassesAndWhatHolds) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{service_.ip_be});
  const std::string unreachable = "ip route add unreachable 198.51.100.0/24 table 100";
  const std::string flush = "ip route flush table 100";
  const Row rows[] = {
      {"nothing (the control)", {}, {}, Special::kNone, Reached::kUserSpace, Reached::kKernel},
      {"INPUT: drop UDP to the service's port",
       {"iptables -A INPUT -p udp --dport 5000 -j DROP"}, {"iptables -F INPUT"}, Special::kNone,
       Reached::kNot, Reached::kKernel},
      {"OUTPUT: drop UDP from the service's port",
       {"iptables -A OUTPUT -p udp --sport 5000 -j DROP"}, {"iptables -F OUTPUT"}, Special::kNone,
       Reached::kNot, Reached::kKernel},
      {"FORWARD: drop all", {"iptables -P FORWARD DROP"}, {"iptables -P FORWARD ACCEPT"},
       Special::kNone, Reached::kUserSpace, Reached::kKernel},
      {"PREROUTING (raw): drop UDP to the service's port",
       {"iptables -t raw -A PREROUTING -p udp --dport 5000 -j DROP"}, {"iptables -t raw -F"},
       Special::kNone, Reached::kNot, Reached::kKernel},
      {"POSTROUTING (mangle): drop UDP to B",
       {"iptables -t mangle -A POSTROUTING -p udp -d 198.51.100.2 -j DROP"},
       {"iptables -t mangle -F"}, Special::kNone, Reached::kNot, Reached::kKernel},
      {"policy routing: `iif lo` (the host's own sends) to an unreachable table",
       {"ip rule add iif lo lookup 100 pref 100", unreachable},
       {"ip rule del pref 100", flush}, Special::kNone, Reached::kNot, Reached::kKernel},
      {"policy routing: `iif ra` (the device A's datagrams come in on) to an unreachable table",
       {"ip rule add iif ra lookup 100 pref 100", unreachable},
       {"ip rule del pref 100", flush}, Special::kNone, Reached::kUserSpace, Reached::kUserSpace},
      {"policy routing: `fwmark 7` to an unreachable table, the socket's SO_MARK 7",
       {"ip rule add fwmark 7 lookup 100 pref 100", unreachable},
       {"ip rule del pref 100", flush}, Special::kSocketMark, Reached::kNot, Reached::kKernel},
      {"the service socket's receive buffer full, not read", {}, {}, Special::kFullSocket,
       Reached::kNot, Reached::kKernel},
      {"route to B removed", {"ip route del 198.51.100.0/24 dev rb"},
       {"ip route add 198.51.100.0/24 dev rb"}, Special::kNone, Reached::kNot, Reached::kNot},
  };
  relay_ = std::make_unique<UserSpaceRelay>(*up_, kA, kB);
  // B's neighbour entry, as the worker's first sends would make it.
  ASSERT_TRUE(up_->send(bytes(8, 1), kB));
  ASSERT_TRUE(b_->receive().has_value());

  std::cout << "| on the relay's host | relayed in user space | with the fast path |\n"
            << "|---|---|---|\n";
  uint8_t seed = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Reached got[2];
    for (int installed = 0; installed < 2; ++installed) {
      if (installed) {
        ASSERT_TRUE(fp_->install(service_, kA, kB).ok());
      }
      for (const std::string& c : row.setup) ASSERT_EQ(r_ns_->exec(c), 0) << c;
      int mark = 7;
      if (row.special == Special::kSocketMark) {
        ASSERT_EQ(::setsockopt(up_->fd(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)), 0);
      }
      if (row.special == Special::kFullSocket) {
        relay_->pause(true);
        int small = 1;  // the smallest the system allows
        ASSERT_EQ(::setsockopt(up_->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)), 0);
        Udp stranger(addr("192.0.2.1", 4999));  // a local sender not installed: up it goes
        for (int i = 0; i < 64; ++i) (void)stranger.send(bytes(1000, 2), service_);
      }
      got[installed] = attempt(seed++, service_);
      for (const std::string& c : row.undo) ASSERT_EQ(r_ns_->exec(c), 0) << c;
      if (row.special == Special::kSocketMark) {
        mark = 0;
        ASSERT_EQ(::setsockopt(up_->fd(), SOL_SOCKET, SO_MARK, &mark, sizeof(mark)), 0);
      }
      if (row.special == Special::kFullSocket) {
        int big = 8 << 20;
        ASSERT_EQ(::setsockopt(up_->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)), 0);
        relay_->pause(false);
      }
      if (installed) fp_->remove(service_, kA, nullptr);
      // The path works again: a datagram after the undo arrives, and is the next one at B.
      std::vector<uint8_t> sentinel = bytes(16, seed++);
      ASSERT_TRUE(a_->send(sentinel, service_));
      expect_next(*b_, sentinel, service_, "after the undo");
    }
    EXPECT_EQ(got[0], row.user_space) << shown(got[0]);
    EXPECT_EQ(got[1], row.fast_path) << shown(got[1]);
    std::cout << "| " << row.what << " | " << shown(got[0]) << " | " << shown(got[1]) << " |\n";
  }

  // Conntrack: whether the relay's host tracks the relayed leg (relay -> B).
  ASSERT_EQ(r_ns_->exec("iptables -A INPUT -m conntrack --ctstate NEW,ESTABLISHED -j ACCEPT"), 0);
  ASSERT_EQ(r_ns_->exec("iptables -A OUTPUT -m conntrack --ctstate NEW,ESTABLISHED -j ACCEPT"), 0);
  std::string tracked[2];
  for (int installed = 0; installed < 2; ++installed) {
    (void)r_ns_->exec("conntrack -F");
    if (installed) {
      ASSERT_TRUE(fp_->install(service_, kA, kB).ok());
    }
    ASSERT_NE(attempt(seed++, service_), Reached::kNot);
    std::string out = sh_output("ip netns exec " + r_ns_->name() + " conntrack -L -p udp");
    bool to_b = out.find("dst=198.51.100.2") != std::string::npos;
    bool from_a = out.find("src=192.0.2.2") != std::string::npos;
    tracked[installed] = std::string(from_a ? "A's leg tracked" : "A's leg not tracked") + ", " +
                         (to_b ? "B's leg tracked" : "B's leg not tracked");
    if (installed) fp_->remove(service_, kA, nullptr);
  }
  EXPECT_EQ(tracked[0], "A's leg tracked, B's leg tracked");
  EXPECT_EQ(tracked[1], "A's leg not tracked, B's leg not tracked");
  std::cout << "| conntrack | " << tracked[0] << " | " << tracked[1] << " |\n";
  ASSERT_EQ(r_ns_->exec("iptables -F"), 0);

  // IP forwarding, which the redirect needs, also routes anything else between the networks;
  // a FORWARD policy of DROP stops that and leaves the fast path as it is.
  const NodeAddr b_direct = kB;
  ASSERT_TRUE(fp_->install(service_, kA, kB).ok());
  std::string routed[2];
  for (int drop = 0; drop < 2; ++drop) {
    if (drop) {
      ASSERT_EQ(r_ns_->exec("iptables -P FORWARD DROP"), 0);
    }
    Reached direct = attempt(seed++, b_direct);
    Reached relayed = attempt(seed++, service_);
    routed[drop] = std::string("to B directly: ") + (direct == Reached::kNot ? "dropped" : "routed") +
                   "; relayed: " + shown(relayed);
  }
  ASSERT_EQ(r_ns_->exec("iptables -P FORWARD ACCEPT"), 0);
  EXPECT_EQ(routed[0], "to B directly: routed; relayed: kernel");
  EXPECT_EQ(routed[1], "to B directly: dropped; relayed: kernel");
  std::cout << "| `ip_forward=1`, FORWARD policy ACCEPT | " << routed[0] << " |\n"
            << "| `ip_forward=1`, FORWARD policy DROP | " << routed[1] << " |\n";
}

// The loopback path: the partner on 127.0.0.0/8, the rewritten datagram sent on up the stack.
// It enters netfilter after the rewrite, as a datagram from the service to the partner.
TEST_F(LoopbackLab, WhatTheFastPathBypassesOnLoopback) {
  NETFILTER_TOOLS_OR_SKIP();
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{kService.ip_be});
  struct LoopbackRow {
    const char* what;
    const char* rule;
    Reached user_space, fast_path;
  };
  const LoopbackRow rows[] = {
      {"nothing (the control)", nullptr, Reached::kUserSpace, Reached::kKernel},
      {"INPUT: drop UDP to the service's port", "-A INPUT -p udp --dport 5000 -j DROP",
       Reached::kNot, Reached::kKernel},
      {"OUTPUT: drop UDP from the service's port", "-A OUTPUT -p udp --sport 5000 -j DROP",
       Reached::kNot, Reached::kKernel},
      {"INPUT: drop UDP from the service's port", "-A INPUT -p udp --sport 5000 -j DROP",
       Reached::kNot, Reached::kNot},
      {"INPUT: drop UDP to the partner's port", "-A INPUT -p udp --dport 4002 -j DROP",
       Reached::kNot, Reached::kNot},
  };
  UserSpaceRelay relay(*up_, kA, kB);
  std::cout << "| on loopback | relayed in user space | with the fast path |\n|---|---|---|\n";
  uint8_t seed = 10;
  for (const LoopbackRow& row : rows) {
    SCOPED_TRACE(row.what);
    Reached got[2];
    for (int installed = 0; installed < 2; ++installed) {
      if (installed) {
        ASSERT_TRUE(fp_->install(kService, kA, kB).ok());
      }
      if (row.rule != nullptr) {
        ASSERT_EQ(ns_->exec(std::string("iptables ") + row.rule), 0);
      }
      got[installed] = attempt(*fp_, kService, *a_, *b_, seed++, kService);
      ASSERT_EQ(ns_->exec("iptables -F"), 0);
      if (installed) fp_->remove(kService, kA, nullptr);
      std::vector<uint8_t> sentinel = bytes(16, seed++);
      ASSERT_TRUE(a_->send(sentinel, kService));
      expect_next(*b_, sentinel, addr("127.0.0.1", 5000), "after the undo");
    }
    EXPECT_EQ(got[0], row.user_space) << shown(got[0]);
    EXPECT_EQ(got[1], row.fast_path) << shown(got[1]);
    std::cout << "| " << row.what << " | " << shown(got[0]) << " | " << shown(got[1]) << " |\n";
  }
}

}  // namespace
