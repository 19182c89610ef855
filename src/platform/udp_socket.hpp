// IPv4 UDP sockets: a thin wrapper around each system call, and the seam the worker talks to.
//
// PacketSocket is what the worker loop and admission use: receive one datagram, send one
// datagram. UdpSocket is the real one, and the project's only owner of a UDP socket: the
// server's services and relay-client's sockets (client/client_socket.hpp) are both made of it.
// Tests substitute a scripted socket to drive the loop and to provoke a failed receive or send. EINTR is retried everywhere: no signal handler is installed, so
// an interrupted call is not a failure of the socket (with the default actions it cannot even
// happen), and the rule that a failed receive ends the worker must not turn a stray signal,
// say from a debugger or profiler attaching, into a stopped service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/node_addr.hpp"

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // Waits without a time limit for one datagram and places at most `cap` bytes of it in `buf`
  // (a longer datagram is cut without error). On failure the error reads
  // "read udp4 LOCAL: reason".
  virtual Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) = 0;
  // Sends one datagram, waiting while the send queue is full; false when the system did not take
  // it. No error text is formed: a datagram that cannot be sent is lost, as any UDP datagram
  // may be, and the caller only counts it.
  virtual bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) = 0;
  virtual void close() = 0;
};

class UdpSocket final : public PacketSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() override;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates an IPv4 UDP socket and binds it to `ip` (network byte order; none means every local
  // IPv4 address) and `port`. `reuse_addr` sets SO_REUSEADDR before binding. A port outside
  // 0..65535 fails the bind with EINVAL, as the system would. On failure the error reads
  // "STEP: reason" with STEP one of "socket", "setsockopt", "bind"; nothing stays open.
  static Error open_bound(std::optional<uint32_t> ip_be, int64_t port, bool reuse_addr,
                          UdpSocket* out);
  // Creates an IPv4 UDP socket on an address the system chooses, connected to `peer`: the system
  // then passes on only datagrams from `peer`. On failure the error reads "STEP: reason" with
  // STEP "socket" or "connect"; nothing stays open.
  static Error open_connected(const NodeAddr& peer, UdpSocket* out);

  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override;
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override;
  // Sends one datagram to the connected peer; false when the system did not take it, with
  // errno telling why (ECONNREFUSED: the peer's port was unreachable).
  bool send(const void* data, size_t n);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bound local address, as the system reports it (port 0 resolved to the chosen port).
  NodeAddr local_address() const { return local_; }
  void close() override;

 private:
  // Notes the bound address as the system reports it (`fallback` if it cannot) and the receive
  // error's context.
  void take_local_address(const NodeAddr& fallback);

  int fd_ = -1;
  NodeAddr local_;
  std::string read_context_;  // "read udp4 LOCAL", formed once at bind, not per receive
};
