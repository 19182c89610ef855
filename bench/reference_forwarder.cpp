// reference_forwarder: the smallest forwarder that does the relay's job (two peers, a fixed
// answer to control datagrams), the floor that relay-server is measured against.
//
// Usage: reference_forwarder PORT [COUNT]
//
// One IPv4 UDP socket on 127.0.0.1:PORT, one thread, one 1500-byte buffer. With COUNT, the same
// for each of the COUNT ports from PORT on, a thread each (with relay-server's 512 KiB stacks),
// as relay-server runs one thread per service; each socket has peers of its own. The first two
// distinct senders become the two peers. A datagram whose first byte is 0xFF is answered with
// a fixed success response, whatever it holds; any other datagram of a peer is sent on to the
// other peer straight from the buffer. Everything else is dropped. There is no key, no room and
// no log: whatever relay-server costs beyond this is the cost of its own work.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr char kSuccess[] = "\xff{\"cmd\":2,\"result\":0,\"descript\":\"success\"}";

struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool used = false;
};

bool same(const Peer& p, const sockaddr_in& sa) {
  return p.used && p.ip == sa.sin_addr.s_addr && p.port == sa.sin_port;
}

void* serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Peer peers[2];
  uint8_t buf[1500];
  for (;;) {
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvfrom");
      break;
    }

    int self = same(peers[0], from) ? 0 : same(peers[1], from) ? 1 : -1;
    if (self < 0) {
      for (int i = 0; i < 2 && self < 0; ++i) {
        if (!peers[i].used) {
          peers[i] = Peer{from.sin_addr.s_addr, from.sin_port, true};
          self = i;
        }
      }
    }

    if (n > 0 && buf[0] == kMarker) {
      ::sendto(fd, kSuccess, sizeof(kSuccess) - 1, 0, reinterpret_cast<const sockaddr*>(&from),
               len);
      continue;
    }
    if (self < 0 || !peers[1 - self].used) continue;
    const Peer& other = peers[1 - self];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = other.ip;
    to.sin_port = other.port;
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }
  return nullptr;
}

// A socket bound to 127.0.0.1:port, or -1 after saying why.
int open_bound(long port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [COUNT]\n", argv[0]);
    return 2;
  }
  long port = std::strtol(argv[1], nullptr, 10);
  long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  if (port < 0 || count < 1 || port + count - 1 > 65535) {
    std::fprintf(stderr, "bad port %s or count\n", argv[1]);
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
