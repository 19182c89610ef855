// The order at the switch, measured: A sends numbered datagrams at 50,000 a second to the
// service; a forwarder in this test does the worker's job (recvmmsg batches of 32, sendmmsg on
// to B) and, like the worker, installs the pair when it meets A's control datagram in a batch.
// What was still queued in the socket, and the rest of that batch, reach B after newer
// datagrams that the kernel forwarded at once. The test holds that nothing is lost or doubled
// and prints how many arrived late per install, and how long a remove takes
// (docs/performance.md, "The fast path's switch").
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "fast_path_labs.hpp"

using namespace fp_lab;

namespace {

constexpr int kRate = 50000;
constexpr int kRounds = 20;
constexpr int kBefore = 5000;  // datagrams in user space before the control datagram
constexpr int kAfter = 5000;

TEST_F(LoopbackLab, OrderAtTheSwitch) {
  OPEN_OR_SKIP(fp_, std::vector<uint32_t>{kService.ip_be});
  std::atomic<bool> stop{false};
  std::atomic<int> installs{0};
  std::thread worker([&] {
    constexpr int kBatch = 32;
    uint8_t slots[kBatch][1500];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    mmsghdr in[kBatch], out[kBatch];
    sockaddr_in to = kB.to_sockaddr();
    while (!stop.load()) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {slots[i], sizeof(slots[i])};
        in[i] = {};
        in[i].msg_hdr.msg_iov = &iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof(from[i]);
      }
      pollfd ready{up_->fd(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;  // recvmmsg's own timeout starts at the first
      int n = ::recvmmsg(up_->fd(), in, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      int m = 0;
      auto flush = [&] {
        if (m > 0) (void)::sendmmsg(up_->fd(), out, static_cast<unsigned>(m), 0);
        m = 0;
      };
      for (int i = 0; i < n; ++i) {
        if (in[i].msg_len > 0 && slots[i][0] == 0xFF) {
          flush();
          EXPECT_TRUE(fp_->install(kService, kA, kB).ok());
          ++installs;
          continue;
        }
        out[m] = {};
        out[m].msg_hdr.msg_iov = &iov[i];
        iov[i].iov_len = in[i].msg_len;
        out[m].msg_hdr.msg_iovlen = 1;
        out[m].msg_hdr.msg_name = &to;
        out[m].msg_hdr.msg_namelen = sizeof(to);
        ++m;
      }
      flush();
    }
  });

  std::vector<int> late_per_round, remove_us;
  uint32_t seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t first = seq;
    auto next = std::chrono::steady_clock::now();
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / kRate);
    for (int i = 0; i < kBefore + kAfter; ++i) {
      if (i == kBefore) {
        ASSERT_TRUE(a_->send({0xFF, 'j', 'o', 'i', 'n'}, kService));
      }
      std::vector<uint8_t> p(64, 0);
      std::memcpy(p.data() + 1, &seq, sizeof(seq));  // byte 0 stays 0: data
      ++seq;
      while (std::chrono::steady_clock::now() < next) {
      }
      next += gap;
      ASSERT_TRUE(a_->send(p, kService));
    }
    // B's arrivals, in order: a datagram is late when a newer one came before it.
    std::vector<bool> seen(kBefore + kAfter, false);
    uint32_t newest = 0;
    bool any = false;
    int late = 0, arrived = 0;
    while (arrived < kBefore + kAfter) {
      auto got = b_->receive();
      if (!got) {
        std::string missing;
        for (size_t k = 0; k < seen.size(); ++k)
          if (!seen[k]) missing += " " + std::to_string(k);
        FAIL() << "round " << round << ": " << arrived << " arrived; missing" << missing
               << "; kernel " << text(fp_->read(kService));
      }
      uint32_t s;
      std::memcpy(&s, got->payload.data() + 1, sizeof(s));
      ASSERT_TRUE(s >= first && s < seq);
      ASSERT_FALSE(seen[s - first]) << "doubled";
      seen[s - first] = true;
      ++arrived;
      if (any && s < newest) ++late;
      if (!any || s > newest) newest = s;
      any = true;
    }
    ASSERT_EQ(installs.load(), round + 1);
    auto t0 = std::chrono::steady_clock::now();
    fp_->remove(kService, kA, nullptr);
    remove_us.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count()));
    late_per_round.push_back(late);
  }
  stop = true;
  worker.join();
  std::sort(late_per_round.begin(), late_per_round.end());
  std::cout << "late datagrams per install at " << kRate << "/s over " << kRounds
            << " installs: min " << late_per_round.front() << ", median "
            << late_per_round[late_per_round.size() / 2] << ", max " << late_per_round.back()
            << "; all:";
  for (int l : late_per_round) std::cout << " " << l;
  std::sort(remove_us.begin(), remove_us.end());
  std::cout << "\nremove (the wait for programs in flight included): min " << remove_us.front()
            << " us, median " << remove_us[remove_us.size() / 2] << " us, max "
            << remove_us.back() << " us\n";
}

}  // namespace
