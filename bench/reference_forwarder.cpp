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
#include <errno.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

#include "forwarder_common.hpp"

namespace {

using namespace forwarder;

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

    const int self = peer_index(peers, from);
    if (n > 0 && buf[0] == kMarker) {
      ::sendto(fd, kSuccess, sizeof(kSuccess) - 1, 0, reinterpret_cast<const sockaddr*>(&from),
               len);
      continue;
    }
    if (self < 0 || !peers[1 - self].used) continue;
    const sockaddr_in to = address_of(peers[1 - self]);
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) { return serve_ports(argc, argv, 1, "PORT [COUNT]", serve); }
