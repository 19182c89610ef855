// The client's UDP sockets: one connected to the relay service, and for --bridge one bound to a
// local port. Each is the platform's UdpSocket (platform/udp_socket.hpp: the one owner of a UDP
// socket, EINTR retried, and the home of the batched calls), with the client's error texts,
// which name the call and the address, and a receive buffer.
//
// The socket towards the relay is connected, for two reasons: the system then passes on only
// datagrams from the service's address and port (the relay sends both its answers and the
// other node's data from there), and an ICMP "port unreachable" comes back as ECONNREFUSED,
// which tells the user that nothing listens at --server.
//
// A ClientSocket belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/datagram_batch.hpp"
#include "platform/error.hpp"
#include "platform/node_addr.hpp"
#include "platform/udp_socket.hpp"

namespace relay_client {

class ClientSocket {
 public:
  ClientSocket() = default;
  ClientSocket(ClientSocket&& other) noexcept = default;
  ClientSocket& operator=(ClientSocket&& other) noexcept = default;

  // A socket on an address the system chooses, connected to `peer`. The error names the call
  // that failed: "socket udp4 PEER: reason" or "connect udp4 PEER: reason".
  static Error connect_to(const NodeAddr& peer, ClientSocket* out);
  // A socket bound to `local` (port 0: the system chooses); the error reads "socket udp4
  // LOCAL: reason" or "bind udp4 LOCAL: reason".
  static Error bind_to(const NodeAddr& local, ClientSocket* out);

  int fd() const { return socket_.fd(); }
  NodeAddr local_address() const { return socket_.local_address(); }

  // Sends one datagram to the connected peer. A failure keeps its errno (Error::sys_errno):
  // ECONNREFUSED means that nothing listens at the peer's port.
  Error send(std::string_view bytes);
  // Receives one datagram that is waiting (after poll); `from` may be null. `out` views the
  // socket's own receive buffer, allocated once, and stays valid until the next receive. A
  // datagram longer than 64 KiB cannot exist on UDP over IPv4, so none is ever cut.
  Error receive(std::string_view* out, NodeAddr* from);

  // Receives the datagrams that are waiting, up to a batch, without blocking (none waiting:
  // count() is 0). Each keeps its length on the wire (ReceiveBatch::wire_size) when cut.
  Error receive_batch(ReceiveBatch* batch);
  // Sends every datagram of `batch`, in order, and clears it. A datagram that the system
  // refuses is counted in `*failed` and skipped; `*first_error` keeps the first refusal.
  void send_batch(SendBatch* batch, size_t* sent, size_t* failed, Error* first_error);

  // UdpSocket::set_buffers.
  void set_buffers(int bytes, int* receive_granted, int* send_granted);

 private:
  UdpSocket socket_;
  std::unique_ptr<char[]> buffer_;  // kReceiveCapacity bytes, made at the first receive
  NodeAddr peer_;
};

}  // namespace relay_client
