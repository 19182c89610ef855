// reference_forwarder: the smallest forwarder of the relay's design, the floor that
// relay-server is measured against.
//
// Usage: reference_forwarder PORT
//
// One IPv4 UDP socket on 127.0.0.1:PORT, one thread, one 1500-byte buffer. The first two
// distinct senders become the two peers. A datagram whose first byte is 0xFF is answered with
// a fixed success response, whatever it holds; any other datagram of a peer is sent on to the
// other peer straight from the buffer. Everything else is dropped. There is no key, no room and
// no log: whatever relay-server costs beyond this is the cost of its own work.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  long port = std::strtol(argv[1], nullptr, 10);
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[1]);
    return 2;
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("bind");
    ::close(fd);
    return 1;
  }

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
  ::close(fd);
  return 1;
}
