#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), read_context_(std::move(other.read_context_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
    read_context_ = std::move(other.read_context_);
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // never retried on EINTR: the descriptor is released either way on Linux
    fd_ = -1;
  }
}

Error UdpSocket::open_bound(std::optional<uint32_t> ip_be, int64_t port, bool reuse_addr,
                            UdpSocket* out) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno("socket", errno);
  UdpSocket sock;
  sock.fd_ = fd;

  if (reuse_addr) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      return Error::from_errno("setsockopt", errno);
    }
  }
  // The port is taken as configured; one that no UDP port can be is refused as the system
  // refuses any invalid bind argument.
  if (!is_udp_port(port)) return Error::from_errno("bind", EINVAL);

  const sockaddr_in sa =
      NodeAddr{ip_be ? *ip_be : htonl(INADDR_ANY), htons(static_cast<uint16_t>(port))}
          .to_sockaddr();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    return Error::from_errno("bind", errno);
  }

  sock.take_local_address(NodeAddr::from_sockaddr(sa));
  *out = std::move(sock);
  return Error();
}

Error UdpSocket::open_connected(const NodeAddr& peer, UdpSocket* out) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno("socket", errno);
  UdpSocket sock;
  sock.fd_ = fd;
  const sockaddr_in sa = peer.to_sockaddr();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    return Error::from_errno("connect", errno);
  }
  sock.take_local_address(NodeAddr{});
  *out = std::move(sock);
  return Error();
}

void UdpSocket::take_local_address(const NodeAddr& fallback) {
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  local_ = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0
               ? NodeAddr::from_sockaddr(bound)
               : fallback;
  read_context_ = "read udp4 " + local_.text();
}

Error UdpSocket::receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) {
  for (;;) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    // Without MSG_TRUNC the kernel places at most `cap` bytes and drops the rest of a longer
    // datagram, which is exactly the cut the relay wants.
    ssize_t r = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r >= 0) {
      *n = static_cast<size_t>(r);
      *from = NodeAddr::from_sockaddr(sa);
      return Error();
    }
    if (errno == EINTR) continue;
    return Error::from_errno(read_context_, errno);
  }
}

bool UdpSocket::send_to(const uint8_t* data, size_t n, const NodeAddr& to) {
  const sockaddr_in sa = to.to_sockaddr();
  for (;;) {
    if (::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) >= 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool UdpSocket::send(const void* data, size_t n) {
  for (;;) {
    if (::send(fd_, data, n, 0) >= 0) return true;
    if (errno != EINTR) return false;
  }
}
