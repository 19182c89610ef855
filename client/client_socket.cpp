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

}  // namespace

Error ClientSocket::connect_to(const NodeAddr& peer, ClientSocket* out) {
  ClientSocket s;
  if (Error err = UdpSocket::open_connected(peer, &s.socket_); !err.ok()) {
    return Error::from_errno("connect udp4 " + peer.text(), err.sys_errno());
  }
  s.peer_ = peer;
  *out = std::move(s);
  return {};
}

Error ClientSocket::bind_to(const NodeAddr& local, ClientSocket* out) {
  ClientSocket s;
  if (Error err = UdpSocket::open_bound(local.ip_be, local.port_host(), false, &s.socket_);
      !err.ok()) {
    return Error::from_errno("bind udp4 " + local.text(), err.sys_errno());
  }
  *out = std::move(s);
  return {};
}

Error ClientSocket::send(std::string_view bytes) {
  if (!socket_.send(bytes.data(), bytes.size())) {
    return Error::from_errno("send to " + peer_.text(), errno);
  }
  return {};
}

Error ClientSocket::send_to(std::string_view bytes, const NodeAddr& to) {
  if (!socket_.send_to(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), to)) {
    return Error::from_errno("send to " + to.text(), errno);
  }
  return {};
}

Error ClientSocket::receive(std::string_view* out, NodeAddr* from) {
  // Not zero-filled: the kernel writes what it delivers, and only that much is read back.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReceiveCapacity);
  size_t n = 0;
  NodeAddr sender;
  if (Error err = socket_.receive(reinterpret_cast<uint8_t*>(buffer_.get()), kReceiveCapacity,
                                  &n, &sender);
      !err.ok()) {
    *out = {};
    return Error::from_errno("receive on udp4 " + local_address().text(), err.sys_errno());
  }
  *out = std::string_view(buffer_.get(), n);
  if (from != nullptr) *from = sender;
  return {};
}

Error ClientSocket::receive_batch(ReceiveBatch* batch) {
  batch->prepare();
  int n;
  do {
    n = ::recvmmsg(fd(), batch->headers_, kBatchSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return Error::from_errno("receive on udp4 " + local_address().text(), errno);
  }
  batch->count_ = static_cast<size_t>(n);
  return {};
}

void ClientSocket::send_batch(SendBatch* batch, size_t* sent, size_t* failed, Error* first_error) {
  size_t done = 0;
  while (done < batch->count_) {
    const int n = ::sendmmsg(fd(), batch->headers_ + done,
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
  static_cast<void>(::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes));
  static_cast<void>(::setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes));
  socklen_t len = sizeof *receive_granted;
  if (::getsockopt(fd(), SOL_SOCKET, SO_RCVBUF, receive_granted, &len) != 0) *receive_granted = 0;
  len = sizeof *send_granted;
  if (::getsockopt(fd(), SOL_SOCKET, SO_SNDBUF, send_granted, &len) != 0) *send_granted = 0;
}

}  // namespace relay_client
