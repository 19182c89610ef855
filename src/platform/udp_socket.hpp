// IPv4 UDP sockets: a thin wrapper around each system call, and the seam the worker talks to.
//
// PacketSocket is what the worker loop and admission use: receive a batch of datagrams (at least
// one), send a batch, send one datagram. UdpSocket is the real one, and the project's only owner of a UDP socket: the
// server's services and relay-client's sockets (client/client_socket.hpp) are both made of it.
// Tests substitute a scripted socket to drive the loop and to provoke a failed receive or send.
// This is the one home of the batched calls (recvmmsg, sendmmsg, UDP_SEGMENT). EINTR is retried everywhere: no signal handler is installed, so
// an interrupted call is not a failure of the socket (with the default actions it cannot even
// happen), and the rule that a failed receive ends the worker must not turn a stray signal,
// say from a debugger or profiler attaching, into a stopped service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datagram_batch.hpp"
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
  // Any thread: wakes a receive that waits, and makes every later one return at once (a stop).
  // This one does nothing.
  virtual void shutdown_receive() {}

  // Waits without a time limit for at least one datagram and fills `batch` with those waiting,
  // each cut to the slot size without error (ReceiveBatch::wire_size keeps its length on the wire).
  // On failure the error is receive's. This one receives one datagram with receive().
  virtual Error receive_batch(ReceiveBatch& batch);
  // Waits up to `timeout_ns` for a datagram to receive (or for the socket to be shut down) and
  // tells whether one is there; nothing is received. On failure the error is receive's. This
  // one says at once that there is.
  virtual Error wait_readable(int64_t timeout_ns, bool* readable);
  // Sends every datagram of `batch` in order (each with a destination), waiting while the send
  // queue is full, and tells what the system took and refused; the batch is left as it is.
  // This one sends them one by one with send_to().
  virtual SendOutcome send_batch(SendBatch& batch);
  // The destinations change (a room switch): what the socket has learnt of the old ones'
  // routes is forgotten. This one has learnt nothing.
  virtual void forget_routes() {}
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
  // "STEP: reason" with STEP one of "socket", "setsockopt", "bind" (the call that failed)
  // followed by `context` when given ("bind udp4 ADDR: reason"); nothing stays open.
  static Error open_bound(std::optional<uint32_t> ip_be, int64_t port, bool reuse_addr,
                          UdpSocket* out, std::string_view context = {});
  // Creates an IPv4 UDP socket on an address the system chooses, connected to `peer`: the system
  // then passes on only datagrams from `peer`. On failure the error reads "STEP: reason" with
  // STEP "socket" or "connect", followed by `context` as for open_bound; nothing stays open.
  static Error open_connected(const NodeAddr& peer, UdpSocket* out,
                              std::string_view context = {});

  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override;
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override;
  // recvmmsg with MSG_WAITFORONE. A batch not yet made is made only once the socket is
  // readable (one poll), so that a socket that never receives keeps no batch memory.
  Error receive_batch(ReceiveBatch& batch) override;
  // poll for POLLIN, the timeout rounded up to whole milliseconds.
  Error wait_readable(int64_t timeout_ns, bool* readable) override;
  // Fills `batch` with the datagrams waiting now, without waiting (none: count() is 0).
  Error receive_waiting(ReceiveBatch& batch);
  // sendmmsg, and a run of datagrams to one destination (gso_run_end) as one segmented sendmsg
  // (UDP_SEGMENT) where the system supports it: probed at the first batch; the first segmented
  // send that fails for lack of support turns segmenting off for this socket and the run goes
  // out with sendmmsg (SendOutcome::segmenting_errno tells, once); one whose segment is too long
  // for its route turns it off for segments that long to that destination, one refused by its
  // destination for that destination (send_batch_through). A datagram without a destination
  // goes to the connected peer.
  SendOutcome send_batch(SendBatch& batch) override;
  void forget_routes() override { segment_limits_.forget_routes(); }
  // Sends one datagram to the connected peer; false when the system did not take it, with
  // errno telling why (ECONNREFUSED: the peer's port was unreachable).
  bool send(const void* data, size_t n);

  // shutdown(SHUT_RD): a waiting recvmmsg returns, with empty datagrams from no one.
  void shutdown_receive() override;

  // Asks for `bytes` of receive and send buffer (SO_RCVBUF, SO_SNDBUF); a refusal leaves the
  // system's default. Reports what the system granted, 0 where it cannot tell (Linux caps the
  // request at net.core.rmem_max / wmem_max and reports twice the value it set).
  void set_buffers(int bytes, int* receive_granted, int* send_granted);

  int fd() const { return fd_; }
  // The bound local address, as the system reports it (port 0 resolved to the chosen port).
  NodeAddr local_address() const { return local_; }
  void close() override;

 private:
  // Notes the bound address as the system reports it (`fallback` if it cannot) and the receive
  // error's context.
  void take_local_address(const NodeAddr& fallback);

  class Calls;
  Error receive_mmsg(ReceiveBatch& batch, int flags);

  int fd_ = -1;
  SegmentLimits segment_limits_;
  NodeAddr local_;
  std::string read_context_;  // "read udp4 LOCAL", formed once at bind, not per receive
};
