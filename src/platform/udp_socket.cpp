#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      segment_limits_(other.segment_limits_),
      local_(other.local_),
      read_context_(std::move(other.read_context_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    segment_limits_ = other.segment_limits_;
    local_ = other.local_;
    read_context_ = std::move(other.read_context_);
  }
  return *this;
}

void UdpSocket::set_buffers(int bytes, int* receive_granted, int* send_granted) {
  static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
  static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes));
  socklen_t len = sizeof *receive_granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, receive_granted, &len) != 0) *receive_granted = 0;
  len = sizeof *send_granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, send_granted, &len) != 0) *send_granted = 0;
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // never retried on EINTR: the descriptor is released either way on Linux
    fd_ = -1;
  }
}

void UdpSocket::shutdown_receive() {
  // An unconnected UDP socket answers ENOTCONN, yet the receiving side is shut and waiters
  // are woken all the same.
  if (fd_ >= 0) static_cast<void>(::shutdown(fd_, SHUT_RD));
}

namespace {

Error step_failed(std::string_view step, std::string_view context, int errnum) {
  return Error::from_errno(std::string(step).append(context), errnum);
}

}  // namespace

Error UdpSocket::open_bound(std::optional<uint32_t> ip_be, int64_t port, bool reuse_addr,
                            UdpSocket* out, std::string_view context) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return step_failed("socket", context, errno);
  UdpSocket sock;
  sock.fd_ = fd;

  if (reuse_addr) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      return step_failed("setsockopt", context, errno);
    }
  }
  // The port is taken as configured; one that no UDP port can be is refused as the system
  // refuses any invalid bind argument.
  if (!is_port_number(port)) return step_failed("bind", context, EINVAL);

  const sockaddr_in sa =
      NodeAddr{ip_be ? *ip_be : htonl(INADDR_ANY), htons(static_cast<uint16_t>(port))}
          .to_sockaddr();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    return step_failed("bind", context, errno);
  }

  sock.take_local_address(NodeAddr::from_sockaddr(sa));
  *out = std::move(sock);
  return Error();
}

Error UdpSocket::open_connected(const NodeAddr& peer, UdpSocket* out,
                                std::string_view context) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return step_failed("socket", context, errno);
  UdpSocket sock;
  sock.fd_ = fd;
  const sockaddr_in sa = peer.to_sockaddr();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    return step_failed("connect", context, errno);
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

Error PacketSocket::receive_batch(ReceiveBatch& batch) {
  batch.prepare();
  size_t n = 0;
  NodeAddr from;
  if (Error err = receive(batch.slot(0), batch.slot_size(), &n, &from); !err.ok()) return err;
  batch.set(0, n, from);
  batch.set_count(1);
  return Error();
}

Error PacketSocket::wait_readable(int64_t, bool* readable) {
  *readable = true;
  return Error();
}

SendOutcome PacketSocket::send_batch(SendBatch& batch) {
  SendOutcome out;
  for (size_t i = 0; i < batch.count(); ++i) {
    if (send_to(batch.data(i), batch.length(i), batch.to(i))) {
      ++out.datagrams;
      out.bytes += batch.length(i);
    } else {
      if (out.refused == 0) {
        out.first_refused = i;
        out.first_errno = errno;
      }
      ++out.refused;
    }
  }
  return out;
}

Error UdpSocket::receive_batch(ReceiveBatch& batch) {
  if (!batch.made()) {
    // Wait touching nothing more than an idle worker must; the batch is made once data comes.
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return Error::from_errno(read_context_, errno);
    }
  }
  return receive_mmsg(batch, MSG_WAITFORONE);
}

Error UdpSocket::wait_readable(int64_t timeout_ns, bool* readable) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t ms = timeout_ns <= 0 ? 0 : (timeout_ns + kMs - 1) / kMs;
  pollfd p{fd_, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms))) < 0) {
    if (errno != EINTR) return Error::from_errno(read_context_, errno);
  }
  *readable = n > 0;
  return Error();
}

Error UdpSocket::receive_waiting(ReceiveBatch& batch) {
  Error err = receive_mmsg(batch, MSG_DONTWAIT);
  if (!err.ok() && (err.sys_errno() == EAGAIN || err.sys_errno() == EWOULDBLOCK)) return Error();
  return err;
}

Error UdpSocket::receive_mmsg(ReceiveBatch& batch, int flags) {
  batch.prepare();
  for (;;) {
    // MSG_TRUNC: each slot's msg_len is the datagram's length on the wire, so a cut is seen
    // per slot; the system still places at most the slot's size.
    const int r = ::recvmmsg(fd_, batch.headers(), static_cast<unsigned>(batch.capacity()),
                             flags | MSG_TRUNC, nullptr);
    if (r >= 0) {
      batch.set_count(static_cast<size_t>(r));
      return Error();
    }
    if (errno == EINTR) continue;
    return Error::from_errno(read_context_, errno);
  }
}

// The real system calls under send_batch_through.
class UdpSocket::Calls final : public BatchSendCalls {
 public:
  explicit Calls(int fd) : fd_(fd) {}

  int send_segmented(SendBatch& batch, size_t begin, size_t end) override {
    msghdr msg{};
    if (batch.has_destination(begin)) {
      msg.msg_name = batch.addr(begin);
      msg.msg_namelen = sizeof(sockaddr_in);
    }
    // The run's iovecs lie side by side: the system joins them and cuts at the segment size.
    msg.msg_iov = batch.iov(begin);
    msg.msg_iovlen = end - begin;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(batch.length(begin));
    std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    for (;;) {
      if (::sendmsg(fd_, &msg, 0) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int send_many(SendBatch& batch, size_t begin, size_t end) override {
    for (;;) {
      const int r =
          ::sendmmsg(fd_, batch.headers() + begin, static_cast<unsigned>(end - begin), 0);
      if (r > 0) return r;
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? -errno : -EIO;  // 0 taken without an error: cannot happen with n >= 1
    }
  }

 private:
  int fd_;
};

SendOutcome UdpSocket::send_batch(SendBatch& batch) {
  if (segment_limits_.support() == SegmentLimits::Support::kUnknown) {
    // The option exists (and reads 0) where the system can segment UDP.
    int segment = 0;
    socklen_t len = sizeof(segment);
    segment_limits_.set_support(::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0);
  }
  Calls calls(fd_);
  return send_batch_through(calls, batch, segment_limits_);
}
