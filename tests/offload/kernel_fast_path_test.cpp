// The fast path's program and loader against the real kernel, in network namespaces made by
// each test: over loopback and over veth through a routed hop. Datagrams are built by hand with
// full checksums (a raw socket: no device completes them), so the receiving kernel verifies
// every checksum the program changed; a control with a wrong checksum shows that it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fast_path_labs.hpp"
#include "support/skip.hpp"

using namespace fp_lab;

namespace {

TEST_F(LoopbackLab, ForwardsWithValidChecksumsCountsExactlyAndStopsAtRemove) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{kService.ip_be});
  EXPECT_EQ(tcx_ingress_programs(1), 1);
  ASSERT_TRUE(fp_->install(kService, kA, kB).ok());
  ASSERT_TRUE(fp_->install(kService, kB, kA).ok());

  // A wrong checksum stays wrong through the rewrite, and the receiving kernel drops it: the
  // next datagram B sees is the good one after it. So a checksum the program got wrong would
  // not arrive either.
  ASSERT_TRUE(raw_->send(udp_packet(kA, kService, bytes(40, 9), {.bad_udp_checksum = true})));
  FastPathCounts sent;
  for (size_t n : {0, 1, 2, 63, 64, 1199, 1200, 1500}) {
    std::vector<uint8_t> p = bytes(n, static_cast<uint8_t>(n));
    ASSERT_TRUE(raw_->send(udp_packet(kA, kService, p)));
    expect_next(*b_, p, kService, ("A to B, " + std::to_string(n) + " bytes").c_str());
    sent += FastPathCounts{1, n, 0};
  }
  sent += FastPathCounts{1, 40, 0};  // the control was forwarded too, and counted
  // The other way, from an ordinary socket (a checksum the device is to complete).
  std::vector<uint8_t> back = bytes(300, 3);
  ASSERT_TRUE(b_->send(back, kService));
  expect_next(*a_, back, kService, "B to A");
  sent += FastPathCounts{1, 300, 0};
  EXPECT_TRUE(counts_equal(fp_->read(kService), sent)) << text(fp_->read(kService));
  EXPECT_TRUE(counts_equal(fp_->read(addr("127.0.0.1", 5001)), {}));

  FastPathCounts final{};
  fp_->remove(kService, kA, &final);
  EXPECT_TRUE(counts_equal(final, FastPathCounts{sent.datagrams - 1, sent.bytes - 300, 0}))
      << text(final);
  EXPECT_TRUE(counts_equal(fp_->read(kService), {1, 300, 0})) << text(fp_->read(kService));
  fp_->remove(kService, kA, &final);  // removing again does nothing
  EXPECT_EQ(final.datagrams, sent.datagrams - 1);

  // Removed: A's data goes up to the service's socket, as sent.
  std::vector<uint8_t> after = bytes(20, 1);
  ASSERT_TRUE(a_->send(after, kService));
  expect_next(*up_, after, kA, "after remove");
  fp_->remove(kService, kB, nullptr);
  EXPECT_TRUE(counts_equal(fp_->read(kService), {}));

  fp_.reset();
  EXPECT_EQ(tcx_ingress_programs(1), 0) << "the links go with the object";
}

// What must reach the service's socket untouched, and not the partner.
TEST_F(LoopbackLab, WhatIsNotPlainDataFromAnInstalledSenderGoesUp) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{kService.ip_be});
  ASSERT_TRUE(fp_->install(kService, kA, kB).ok());
  const NodeAddr stranger = addr("127.0.0.2", 4009);
  std::vector<uint8_t> marked = {0xFF, 'h', 'i'};
  std::vector<uint8_t> big = bytes(1501, 5);
  std::vector<uint8_t> frag = bytes(600, 6);
  std::vector<uint8_t> small = bytes(30, 7);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> packets;  // sent raw, in order
    std::vector<uint8_t> arrives;               // at the service's socket
    NodeAddr from;
  };
  const Case cases[] = {
      {"first byte 0xFF", {udp_packet(kA, kService, marked)}, marked, kA},
      {"1501 bytes of payload", {udp_packet(kA, kService, big)}, big, kA},
      {"fragments", udp_fragments(kA, kService, frag, 256), frag, kA},
      {"IP options", {udp_packet(kA, kService, small, {.option_words = 1})}, small, kA},
      {"a stranger", {udp_packet(stranger, kService, small)}, small, stranger},
      {"another address of the port", {udp_packet(kA, addr("127.0.0.9", 5000), small)}, small, kA},
  };
  uint64_t sentinels = 0;
  for (const Case& c : cases) {
    for (const auto& p : c.packets) ASSERT_TRUE(raw_->send(p)) << c.what;
    expect_next(*up_, c.arrives, c.from, c.what);
    // Then plain data, forwarded: the partner's next datagram is it, so nothing came before.
    std::vector<uint8_t> sentinel = bytes(10, static_cast<uint8_t>(++sentinels));
    ASSERT_TRUE(raw_->send(udp_packet(kA, kService, sentinel)));
    expect_next(*b_, sentinel, kService, c.what);
  }

  // A GSO super-packet from the installed sender: segmented by the stack, both segments up.
  int seg = 100;
  ASSERT_EQ(::setsockopt(a_->fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
  std::vector<uint8_t> two = bytes(200, 8);
  ASSERT_TRUE(a_->send(two, kService));
  seg = 0;
  ASSERT_EQ(::setsockopt(a_->fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
  expect_next(*up_, std::vector<uint8_t>(two.begin(), two.begin() + 100), kA, "GSO, first");
  expect_next(*up_, std::vector<uint8_t>(two.begin() + 100, two.end()), kA, "GSO, second");
  std::vector<uint8_t> sentinel = bytes(10, 99);
  ASSERT_TRUE(a_->send(sentinel, kService));
  expect_next(*b_, sentinel, kService, "after GSO");
  ++sentinels;

  EXPECT_TRUE(counts_equal(fp_->read(kService), {sentinels, sentinels * 10, 0}))
      << text(fp_->read(kService));
}

// Removed while traffic flows: what the partner received is exactly the final count, and the
// rest reached the service's socket.
TEST_F(LoopbackLab, FinalCountsAreExactWhenRemovedUnderTraffic) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{kService.ip_be});
  ASSERT_TRUE(fp_->install(kService, kA, kB).ok());
  constexpr int kTotal = 20000;
  std::atomic<bool> go{false};
  std::thread sender([&] {
    std::vector<uint8_t> p = bytes(64, 1);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kTotal; ++i) (void)a_->send(p, kService);
  });
  go = true;
  auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (fp_->read(kService).datagrams < kTotal / 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // A scrape meanwhile, from another thread: it sees the count rise, never past the final
  // one, then nothing once the direction's counts went to the remover.
  std::atomic<bool> removed{false};
  std::vector<uint64_t> scraped;
  std::thread scraper([&] {
    while (!removed.load()) scraped.push_back(fp_->read(kService).datagrams);
    scraped.push_back(fp_->read(kService).datagrams);
  });
  FastPathCounts final{};
  fp_->remove(kService, kA, &final);
  removed = true;
  scraper.join();
  sender.join();
  bool gone = false;
  for (size_t i = 1; i < scraped.size(); ++i) {
    if (scraped[i] == 0 && scraped[i - 1] != 0) gone = true;
    if (gone) {
      EXPECT_EQ(scraped[i], 0u) << "scrape " << i;
    } else {
      EXPECT_GE(scraped[i], scraped[i - 1]) << "scrape " << i;
    }
    EXPECT_LE(scraped[i], final.datagrams);
  }
  EXPECT_EQ(scraped.back(), 0u);
  uint64_t at_b = 0, up = 0;
  while (at_b + up < kTotal) {
    bool any = false;
    while (b_->receive(std::chrono::milliseconds(0))) ++at_b, any = true;
    while (up_->receive(std::chrono::milliseconds(0))) ++up, any = true;
    if (!any && !b_->receive(std::chrono::milliseconds(0)).has_value()) {
      auto more = up_->receive(std::chrono::milliseconds(1000));
      if (!more) break;
      ++up;
    }
  }
  EXPECT_EQ(at_b + up, static_cast<uint64_t>(kTotal)) << "datagrams lost on loopback";
  EXPECT_GT(final.datagrams, 0u);
  EXPECT_LT(final.datagrams, static_cast<uint64_t>(kTotal));
  EXPECT_EQ(at_b, final.datagrams);
  EXPECT_EQ(final.bytes, final.datagrams * 64);
  EXPECT_TRUE(counts_equal(fp_->read(kService), {}));
}

// A process that attached, ended by a signal, leaves nothing attached and nothing forwarding.
TEST_F(LoopbackLab, NothingStaysAttachedWhenTheProcessIsKilled) {
  if (!KernelFastPath::built_in()) RELAY_SKIP() << "built without the fast path";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(RELAY_FAST_PATH_HOLDER, "fast_path_holder", "127.0.0.1", "5000", "127.0.0.2",
              "4001", "127.0.0.3", "4002", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char line[256] = {};
    ssize_t n = ::read(out[0], line, sizeof(line) - 1);
    std::string said(line, n > 0 ? static_cast<size_t>(n) : 0);
    if (said.find("CAP_BPF") != std::string::npos || said.find("Linux 6.6") != std::string::npos) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      RELAY_SKIP() << said;
    }
    ASSERT_EQ(said, "ready\n");
    EXPECT_EQ(tcx_ingress_programs(1), 1);
    std::vector<uint8_t> p = bytes(50, 2);
    ASSERT_TRUE(a_->send(p, kService));
    expect_next(*b_, p, kService, "while the holder runs");

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    ::close(in[1]);
    ::close(out[0]);
    EXPECT_EQ(tcx_ingress_programs(1), 0);
    ASSERT_TRUE(a_->send(p, kService));
    expect_next(*up_, p, kA, "after the holder ended");
  }
}

TEST_P(RoutedLab, RedirectsToTheNextHopAndLeavesTheRestToUserSpace) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{service_.ip_be});
  ASSERT_TRUE(fp_->install(service_, kA, kB).ok());
  const NodeAddr to_relay = addr("192.0.2.1", 5000);  // where A sends

  // No neighbour entry for B yet: up, untouched; the relay's own send then resolves it.
  std::vector<uint8_t> first = bytes(100, 1);
  ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, first)));
  expect_next(*up_, first, kA, "before B's neighbour entry");
  ASSERT_TRUE(up_->send(first, kB));
  expect_next(*b_, first, source_, "sent by user space");

  ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, bytes(40, 9), {.bad_udp_checksum = true})));
  FastPathCounts sent{1, 40, 0};  // the control, forwarded and dropped by B
  for (size_t n : {0, 1, 64, 1200, 1500}) {
    std::vector<uint8_t> p = bytes(n, static_cast<uint8_t>(n));
    ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, p)));
    expect_next(*b_, p, source_, ("raw, " + std::to_string(n) + " bytes").c_str());
    sent += FastPathCounts{1, n, 0};
  }
  std::vector<uint8_t> plain = bytes(700, 4);  // from a socket: its checksum left to a0
  ASSERT_TRUE(a_->send(plain, to_relay));
  expect_next(*b_, plain, source_, "from an ordinary socket");
  sent += FastPathCounts{1, 700, 0};

  std::vector<uint8_t> big = bytes(1501, 5);
  ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, big)));
  expect_next(*up_, big, kA, "1501 bytes");
  ASSERT_EQ(r_ns_->ip("link set rb mtu 1400"), 0);  // too small for the next one's 1428 bytes
  std::vector<uint8_t> wide = bytes(1400, 6);
  ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, wide)));
  expect_next(*up_, wide, kA, "the route's MTU too small");
  std::vector<uint8_t> narrow = bytes(1372, 7);
  ASSERT_TRUE(raw_a_->send(udp_packet(kA, to_relay, narrow)));
  expect_next(*b_, narrow, source_, "fits the MTU");
  sent += FastPathCounts{1, 1372, 0};
  EXPECT_TRUE(counts_equal(fp_->read(service_), sent)) << text(fp_->read(service_));

  // A segmented send (UDP_SEGMENT) from A's socket crosses the veth whole, one GSO super-packet
  // at the relay: both datagrams go up. With A's end segmenting what it sends (gso_max_segs 1,
  // what the operator's guide advises for such a sender and the NAT lab's hosts do), they
  // arrive one by one and the kernel forwards both.
  std::vector<uint8_t> run = bytes(200, 10);
  const std::vector<uint8_t> run_first(run.begin(), run.begin() + 100),
      run_second(run.begin() + 100, run.end());
  auto send_run = [&] {
    int seg = 100;
    ASSERT_EQ(::setsockopt(a_->fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
    ASSERT_TRUE(a_->send(run, to_relay));
    seg = 0;
    ASSERT_EQ(::setsockopt(a_->fd(), SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
  };
  send_run();
  expect_next(*up_, run_first, kA, "a super-packet over veth, first");
  expect_next(*up_, run_second, kA, "a super-packet over veth, second");
  ASSERT_EQ(a_ns_->ip("link set a0 gso_max_segs 1"), 0);
  send_run();
  expect_next(*b_, run_first, source_, "segmented by A's device, first");
  expect_next(*b_, run_second, source_, "segmented by A's device, second");
  sent += FastPathCounts{2, 200, 0};
  EXPECT_TRUE(counts_equal(fp_->read(service_), sent)) << text(fp_->read(service_));

  // B's way back arrives on rb: attached for a service on 0.0.0.0 (B sends to the address it
  // reaches the relay at); not for one on A's side's address, whose datagrams from B go up.
  ASSERT_TRUE(fp_->install(service_, kB, kA).ok());
  ASSERT_TRUE(up_->send(first, kA));  // the relay learns A's neighbour entry
  expect_next(*a_, first, addr("192.0.2.1", 5000), "sent by user space to A");
  std::vector<uint8_t> back = bytes(222, 8);
  const NodeAddr b_sends_to = service_.ip_be == 0 ? addr("198.51.100.1", 5000) : service_;
  ASSERT_TRUE(b_->send(back, b_sends_to));
  if (service_.ip_be == 0) {
    expect_next(*a_, back, addr("192.0.2.1", 5000), "B to A");
    sent += FastPathCounts{1, 222, 0};
  } else {
    expect_next(*up_, back, kB, "B to A, on a device not attached");
  }
  EXPECT_TRUE(counts_equal(fp_->read(service_), sent)) << text(fp_->read(service_));
}

INSTANTIATE_TEST_SUITE_P(ServiceAddress, RoutedLab,
                         ::testing::Values(RoutedCase{"192.0.2.1", "192.0.2.1"},
                                           RoutedCase{"0.0.0.0", "198.51.100.1"}),
                         [](const auto& info) {
                           return std::string(info.param.service_ip[0] == '0' ? "Any" : "Own");
                         });

}  // namespace

namespace {

// A service address added after start-up (a reload): attach_for takes its device, and an
// address no device carries is an error that names it.
class RoutedOwnLab : public ::testing::Test, protected RoutedNet {
 protected:
  void SetUp() override { build({"192.0.2.1", "192.0.2.1"}); }
  void TearDown() override { tear_down(); }
};

TEST_F(RoutedOwnLab, AttachForAnAddressAddedLater) {
  // At start-up an address no device carries is passed over.
  std::vector<uint32_t> at_start = {addr("127.0.0.1", 0).ip_be, addr("203.0.113.9", 0).ip_be};
  OPEN_OR_SKIP(fp_, at_start);
  EXPECT_EQ(fp_->devices(), std::vector<std::string>{"lo"});
  ASSERT_TRUE(fp_->install(service_, kA, kB).ok());
  ASSERT_TRUE(up_->send(bytes(8, 1), kB));  // B's neighbour entry
  ASSERT_TRUE(b_->receive().has_value());
  std::vector<uint8_t> p = bytes(100, 2);
  ASSERT_TRUE(a_->send(p, service_));
  expect_next(*up_, p, kA, "ra not attached yet: up");

  ASSERT_TRUE(fp_->attach_for(service_.ip_be).ok());
  EXPECT_EQ(fp_->devices(), (std::vector<std::string>{"lo", "ra"}));
  ASSERT_TRUE(fp_->attach_for(service_.ip_be).ok());  // again: nothing more
  EXPECT_EQ(fp_->devices(), (std::vector<std::string>{"lo", "ra"}));
  ASSERT_TRUE(a_->send(p, service_));
  expect_next(*b_, p, source_, "ra attached: forwarded");

  Error none = fp_->attach_for(addr("203.0.113.9", 0).ip_be);
  EXPECT_EQ(none.text(), "attach the fast path: no device up carries 203.0.113.9");
}

// Without the capabilities the error says so, in the words the caller writes on its line.
TEST_F(LoopbackLab, WithoutCapabilitiesTheErrorSaysWhy) {
  if (!KernelFastPath::built_in()) RELAY_SKIP() << "built without the fast path";
  if (::system("command -v setpriv >/dev/null") != 0) RELAY_SKIP() << "needs setpriv (util-linux)";
  std::string said = sh_output(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups "
                                           "--inh-caps=-all --bounding-set=-all ") +
                               RELAY_FAST_PATH_HOLDER +
                               " 127.0.0.1 5000 127.0.0.2 4001 127.0.0.3 4002 </dev/null");
  EXPECT_EQ(said,
            "load the fast path: Operation not permitted (needs CAP_BPF, CAP_NET_ADMIN and "
            "CAP_PERFMON, or CAP_NET_ADMIN and CAP_SYS_ADMIN)\n");
}

}  // namespace

namespace {

// A node on the relay's own host (its datagrams come in on loopback) with a partner on another
// host: routed from loopback out of rb.
TEST_F(RoutedOwnLab, FromLoopbackToAnotherHost) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{service_.ip_be});
  const NodeAddr local = addr("192.0.2.1", 4003);
  Udp here(local);
  ASSERT_TRUE(fp_->install(service_, local, kB).ok());
  ASSERT_TRUE(up_->send(bytes(8, 1), kB));  // B's neighbour entry
  ASSERT_TRUE(b_->receive().has_value());
  for (size_t n : {1, 600, 1500}) {
    std::vector<uint8_t> p = bytes(n, 3);
    ASSERT_TRUE(here.send(p, service_));
    expect_next(*b_, p, service_, ("from loopback, " + std::to_string(n) + " bytes").c_str());
  }
  EXPECT_TRUE(counts_equal(fp_->read(service_), {3, 2101, 0})) << text(fp_->read(service_));
}

}  // namespace
