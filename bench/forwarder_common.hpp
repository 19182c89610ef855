// What the bench's reference forwarders share: the job's constants, the two peers learned from
// their first datagrams, a socket on 127.0.0.1, and one thread per port. Only the receive and
// send loop differs between them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace forwarder {

constexpr uint8_t kMarker = 0xFF;
constexpr char kSuccess[] = "\xff{\"cmd\":2,\"result\":0,\"descript\":\"success\"}";

struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool used = false;
};

// The index of the peer that `sa` is (0 or 1), taking a free place for a new sender; -1 when
// both places are taken by others.
inline int peer_index(Peer (&peers)[2], const sockaddr_in& sa) {
  for (int i = 0; i < 2; ++i) {
    if (peers[i].used && peers[i].ip == sa.sin_addr.s_addr && peers[i].port == sa.sin_port) {
      return i;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!peers[i].used) {
      peers[i] = Peer{sa.sin_addr.s_addr, sa.sin_port, true};
      return i;
    }
  }
  return -1;
}

inline sockaddr_in address_of(const Peer& p) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = p.ip;
  to.sin_port = p.port;
  return to;
}

// A socket bound to 127.0.0.1:port (FORWARDER_ADDR's address instead, where set), or -1 after
// saying why.
inline int open_bound(long port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* addr = std::getenv("FORWARDER_ADDR");
  if (addr != nullptr && ::inet_pton(AF_INET, addr, &local.sin_addr) != 1) {
    std::fprintf(stderr, "bad FORWARDER_ADDR %s\n", addr);
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

// PORT [COUNT] from argv[first] on: COUNT sockets from PORT on, each served by `serve` (its
// descriptor as the argument) on a thread of its own with relay-server's 512 KiB stacks, the
// last on the calling thread. Returns the exit status (only on failure).
inline int serve_ports(int argc, char** argv, int first, const char* usage,
                       void* (*serve)(void*)) {
  if (argc - first != 1 && argc - first != 2) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  long port = std::strtol(argv[first], nullptr, 10);
  long count = argc - first == 2 ? std::strtol(argv[first + 1], nullptr, 10) : 1;
  if (port < 0 || count < 1 || port + count - 1 > 65535) {
    std::fprintf(stderr, "bad port %s or count\n", argv[first]);
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int fd = -1;
  for (long i = 0; i < count; ++i) {
    fd = open_bound(port + i);
    if (fd < 0) return 1;
    if (i == count - 1) break;
    pthread_t t;
    if (pthread_create(&t, &attr, serve, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
      std::fprintf(stderr, "pthread_create failed at port %ld\n", port + i);
      return 1;
    }
  }
  // The last socket is served here; a receive error on it ends the process.
  serve(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return 1;
}

}  // namespace forwarder
