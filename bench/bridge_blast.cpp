// bridge_blast: offers a paced stream of UDP datagrams to one port on 127.0.0.1 and counts what
// arrives at a socket of its own, for measuring relay-client bridges (bench/bridge_bench.py).
//
// Usage: bridge_blast --to PORT --rate N --size S --seconds T
// Prints "ready RECV_PORT" on standard output, then waits for a line on standard input (the
// harness starts the bridges meanwhile and points the far one at RECV_PORT), sends one hello
// datagram from the receiving socket to --hello PORT when given, then sends N datagrams a
// second of S bytes for T seconds (batches every millisecond, sendmmsg), keeps receiving until
// 300 ms pass without a datagram, and prints one JSON line: sent, received.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int udp_socket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("bind");
    std::exit(1);
  }
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t to = 0;
  uint16_t hello = 0;
  double rate = 10000;
  size_t size = 1200;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--to") to = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (name == "--hello") hello = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (name == "--rate") rate = std::atof(argv[i + 1]);
    if (name == "--size") size = static_cast<size_t>(std::atol(argv[i + 1]));
    if (name == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  const int tx = udp_socket(0);
  const int rx = udp_socket(0);
  sockaddr_in rx_addr{};
  socklen_t len = sizeof rx_addr;
  getsockname(rx, reinterpret_cast<sockaddr*>(&rx_addr), &len);
  std::printf("ready %u\n", ntohs(rx_addr.sin_port));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  if (hello != 0) {
    const sockaddr_in h = loopback(hello);
    sendto(rx, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&h), sizeof h);
  }

  std::atomic<bool> sending{true};
  uint64_t received = 0;
  std::thread receiver([&] {
    constexpr int kBatch = 64;
    std::vector<char> buf(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    int64_t last = now_ns();
    for (;;) {
      pollfd p = {rx, POLLIN, 0};
      poll(&p, 1, 20);
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        received += static_cast<uint64_t>(n);
        last = now_ns();
      } else if (!sending.load() && now_ns() - last > 300000000LL) {
        break;
      }
    }
  });

  const sockaddr_in dest = loopback(to);
  std::vector<char> payload(size, 'd');
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&dest);
    msgs[i].msg_hdr.msg_namelen = sizeof dest;
  }
  const int64_t start = now_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sent = 0;
  for (int64_t t = now_ns(); t < end; t = now_ns()) {
    const uint64_t due = static_cast<uint64_t>(static_cast<double>(t - start) * rate / 1e9);
    while (sent < due) {
      const int want = static_cast<int>(std::min<uint64_t>(kBatch, due - sent));
      const int n = sendmmsg(tx, msgs, static_cast<unsigned>(want), 0);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    usleep(500);
  }
  sending = false;
  receiver.join();
  std::printf("{\"sent\": %llu, \"received\": %llu}\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(received));
  return 0;
}
