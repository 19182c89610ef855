#include "client_socket.hpp"

#include <cerrno>
#include <utility>

namespace relay_client {

namespace {

// The largest UDP payload over IPv4 is 65535 - 20 - 8 = 65507 bytes, so a full datagram fits.
constexpr size_t kReceiveCapacity = 65536;

}  // namespace

Error ClientSocket::connect_to(const NodeAddr& peer, ClientSocket* out) {
  ClientSocket s;
  // The error names the call that failed: "socket udp4 PEER: reason" or "connect udp4 ...".
  if (Error err = UdpSocket::open_connected(peer, &s.socket_, " udp4 " + peer.text());
      !err.ok()) {
    return err;
  }
  // Kept for the error texts of send() and send_batch(), where a datagram may carry no destination
  // of its own.
  s.peer_ = peer;
  *out = std::move(s);
  return {};
}

Error ClientSocket::bind_to(const NodeAddr& local, ClientSocket* out) {
  ClientSocket s;
  if (Error err = UdpSocket::open_bound(local.ip_be, local.port_host(), false, &s.socket_,
                                       " udp4 " + local.text());
      !err.ok()) {
    return err;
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
  // Reached only on success; after a failure `from` keeps its old value, whereas `out` is emptied.
  if (from != nullptr) *from = sender;
  return {};
}

Error ClientSocket::receive_batch(ReceiveBatch* batch) {
  if (Error err = socket_.receive_waiting(*batch); !err.ok()) {
    return Error::from_errno("receive on udp4 " + local_address().text(), err.sys_errno());
  }
  return {};
}

// The counters are added to, not set: entering with 10 sent and 1 failed, a batch with 4 sent and
// 2 refused leaves 14 and 3.
void ClientSocket::send_batch(SendBatch* batch, size_t* sent, size_t* failed, Error* first_error) {
  const SendOutcome outcome = socket_.send_batch(*batch);
  *sent += outcome.datagrams;
  *failed += outcome.refused;
  // An error already held from an earlier batch is not replaced.
  if (outcome.refused != 0 && first_error->ok()) {
    const size_t i = outcome.first_refused;
    const NodeAddr dest = batch->has_destination(i) ? batch->to(i) : peer_;
    *first_error = Error::from_errno("send to " + dest.text(), outcome.first_errno);
  }
  // Must come last, since the refused datagram's destination is read from the batch above.
  batch->clear();
}

void ClientSocket::set_buffers(int bytes, int* receive_granted, int* send_granted) {
  socket_.set_buffers(bytes, receive_granted, send_granted);
}

}  // namespace relay_client
