// FastPath: forwarding of an admitted pair's data below the socket, where the host allows it.
//
// The worker stays the one that decides who is admitted. When a room holds two nodes it installs
// both directions here before it sends the answer that completes the pair, and it removes them
// before anything that takes a node out (a room switch, the service's removal, the worker's
// stop). An installed direction forwards only plain data: a datagram from `from` to the
// service's own address and port whose first byte is not the marker 0xFF and that fits a
// receive slot; everything else still reaches the socket and the worker, as without a fast path.
//
// Thread safety: install and remove are called by the service's worker alone; read may be called
// from any thread (the metrics endpoint, when scraped). An implementation keeps no lock that the
// worker could wait on for longer than one map update.
#pragma once

#include <cstdint>

#include "platform/error.hpp"
#include "platform/node_addr.hpp"

// What one installed direction, or all of a service's, forwarded below the socket.
struct FastPathCounts {
  uint64_t datagrams = 0;  // forwarded to the partner
  uint64_t bytes = 0;      // their payload bytes
  uint64_t failed = 0;     // taken but not delivered (a redirect that failed)

  FastPathCounts& operator+=(const FastPathCounts& o) {
    datagrams += o.datagrams;
    bytes += o.bytes;
    failed += o.failed;
    return *this;
  }
};

class FastPath {
 public:
  virtual ~FastPath() = default;

  // Forwards, from now on, each plain data datagram that `from` sends to `service` (the
  // service's bound address, 0.0.0.0 for any, and its port) to `to`, as sent from the service's
  // address and port. An error leaves nothing installed: the worker then forwards as without a
  // fast path.
  virtual Error install(const NodeAddr& service, const NodeAddr& from, const NodeAddr& to) = 0;

  // Stops forwarding what `from` sends to `service`; adds what that direction counted since its
  // install to `*final` (which may be null). Removing what is not installed does nothing.
  virtual void remove(const NodeAddr& service, const NodeAddr& from, FastPathCounts* final) = 0;

  // What the directions installed now for `service` have counted, for a scrape. A direction
  // removed since is no longer included: its final counts went to its remover.
  virtual FastPathCounts read(const NodeAddr& service) const = 0;

  // Before a service added after the start (a reload) serves: extends forwarding to what
  // datagrams for `service_addr` (network byte order, 0 for every address) come in on; what
  // is served already stays as it is. An error leaves that service's pairs to the worker.
  virtual Error attach_for(uint32_t service_addr) {
    static_cast<void>(service_addr);
    return Error();
  }
};
