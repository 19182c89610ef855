#include "client_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace relay_client {

namespace {

constexpr size_t kReceiveCapacity = 65536;

NodeAddr local_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return NodeAddr::from_sockaddr(sa);
}

}  // namespace

ClientSocket::~ClientSocket() { close(); }

ClientSocket::ClientSocket(ClientSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      local_(other.local_),
      peer_(other.peer_) {}

ClientSocket& ClientSocket::operator=(ClientSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    local_ = other.local_;
    peer_ = other.peer_;
  }
  return *this;
}

void ClientSocket::close() {
  if (fd_ >= 0) ::close(fd_);  // not retried on EINTR: Linux releases the descriptor anyway
  fd_ = -1;
}

Error ClientSocket::connect_to(const NodeAddr& peer, ClientSocket* out) {
  ClientSocket s;
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return Error::from_errno("socket", errno);
  const sockaddr_in sa = peer.to_sockaddr();
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::from_errno("connect udp4 " + peer.text(), errno);
  }
  s.local_ = local_of(s.fd_);
  s.peer_ = peer;
  *out = std::move(s);
  return {};
}

Error ClientSocket::bind_to(const NodeAddr& local, ClientSocket* out) {
  ClientSocket s;
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return Error::from_errno("socket", errno);
  const sockaddr_in sa = local.to_sockaddr();
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::from_errno("bind udp4 " + local.text(), errno);
  }
  s.local_ = local_of(s.fd_);
  *out = std::move(s);
  return {};
}

Error ClientSocket::send(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::send(fd_, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno("send to " + peer_.text(), errno);
  return {};
}

Error ClientSocket::send_to(std::string_view bytes, const NodeAddr& to) {
  const sockaddr_in sa = to.to_sockaddr();
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa),
                 sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno("send to " + to.text(), errno);
  return {};
}

Error ClientSocket::receive(std::string_view* out, NodeAddr* from) {
  // Not zero-filled: the kernel writes what it delivers, and only that much is read back.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReceiveCapacity);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer_.get(), kReceiveCapacity, 0, reinterpret_cast<sockaddr*>(&sa),
                   &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *out = {};
    return Error::from_errno("receive on udp4 " + local_.text(), errno);
  }
  *out = std::string_view(buffer_.get(), static_cast<size_t>(n));
  if (from != nullptr) *from = NodeAddr::from_sockaddr(sa);
  return {};
}

}  // namespace relay_client

namespace relay_client {

Error ClientSocket::receive_batch(ReceiveBatch* batch) {
  batch->prepare();
  int n;
  do {
    n = ::recvmmsg(fd_, batch->headers_, kBatchSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return Error::from_errno("receive on udp4 " + local_.text(), errno);
  }
  batch->count_ = static_cast<size_t>(n);
  return {};
}

void ClientSocket::send_batch(SendBatch* batch, size_t* sent, size_t* failed, Error* first_error) {
  size_t done = 0;
  while (done < batch->count_) {
    const int n = ::sendmmsg(fd_, batch->headers_ + done,
                             static_cast<unsigned>(batch->count_ - done), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The datagram at `done` was refused; report it and go on with the next.
    if (first_error->ok()) {
      const sockaddr* to = static_cast<const sockaddr*>(batch->headers_[done].msg_hdr.msg_name);
      const NodeAddr dest =
          to != nullptr ? NodeAddr::from_sockaddr(*reinterpret_cast<const sockaddr_in*>(to)) : peer_;
      *first_error = Error::from_errno("send to " + dest.text(), errno);
    }
    ++*failed;
    ++done;
  }
  batch->clear();
}

void ClientSocket::set_buffers(int bytes, int* receive_granted, int* send_granted) {
  // Failures leave the system's default, which the report then shows.
  static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
  static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes));
  socklen_t len = sizeof *receive_granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, receive_granted, &len) != 0) *receive_granted = 0;
  len = sizeof *send_granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, send_granted, &len) != 0) *send_granted = 0;
}

}  // namespace relay_client
