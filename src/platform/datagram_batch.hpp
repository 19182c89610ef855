// Buffers for moving many datagrams with one system call (recvmmsg, sendmmsg, a segmented
// sendmsg), reused for every batch, so that a batched path allocates, zero-fills and copies
// nothing per datagram: a received datagram is sent on straight from its slot.
//
// The storage of a batch is made at its first use, not at construction: a worker that never
// receives anything keeps no batch memory, and of a receive batch's slots only those the system
// has written into are ever touched. A batch belongs to one thread.
//
// How batches go through a socket: UdpSocket::receive_batch and PacketSocket::send_batch
// (udp_socket.hpp); which datagrams of a send batch form one segmented send: gso_run_end.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/node_addr.hpp"

// The datagrams a batch holds, and so one receive or send call moves at most, unless the batch is
// made for fewer (a service worker's are: kWorkerBatchCapacity, relay/relay_svr.hpp).
inline constexpr size_t kDefaultBatchCapacity = 64;

// `slots` receive slots of `slot_size` bytes each, with their senders.
class ReceiveBatch {
 public:
  explicit ReceiveBatch(size_t slot_size, size_t slots = kDefaultBatchCapacity)
      : slot_size_(slot_size), capacity_(slots) {}
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  size_t slot_size() const { return slot_size_; }
  // The bytes of datagram i as received: at most slot_size, the rest of a longer one is cut.
  const uint8_t* data(size_t i) const { return slot(i); }
  size_t length(size_t i) const { return wire_size(i) < slot_size_ ? wire_size(i) : slot_size_; }
  std::string_view bytes(size_t i) const {
    return {reinterpret_cast<const char*>(slot(i)), length(i)};
  }
  // Its length on the wire, also when it was longer than its slot.
  size_t wire_size(size_t i) const { return headers_[i].msg_len; }
  NodeAddr from(size_t i) const { return NodeAddr::from_sockaddr(addrs_[i]); }

  // For a socket filling the batch: makes the storage and readies every header (once), then
  // readies again only the headers the last batch filled, and forgets that batch.
  void prepare();
  bool made() const { return slots_ != nullptr; }
  uint8_t* slot(size_t i) const { return slots_.get() + i * slot_size_; }
  mmsghdr* headers() { return headers_.get(); }
  // Notes datagram i directly (a socket that fills slots one at a time).
  void set(size_t i, size_t wire_size, const NodeAddr& from);
  void set_count(size_t n) { count_ = n; }

 private:
  size_t slot_size_;
  size_t capacity_;
  size_t count_ = 0;
  std::unique_ptr<uint8_t[]> slots_;
  std::unique_ptr<mmsghdr[]> headers_;
  std::unique_ptr<iovec[]> iov_;
  std::unique_ptr<sockaddr_in[]> addrs_;
};

// Up to a capacity of datagrams to send, each a view of bytes that stay valid until the batch is
// sent (a slot of a ReceiveBatch, typically), each with a destination or none (the connected
// peer).
class SendBatch {
 public:
  explicit SendBatch(size_t slots = kDefaultBatchCapacity) : capacity_(slots) {}
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool full() const { return count_ == capacity_; }
  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  // `to` null: the connected peer. The batch must not be full.
  void add(const uint8_t* data, size_t n, const NodeAddr* to);
  void add(std::string_view bytes, const NodeAddr* to) {
    add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), to);
  }
  void clear() { count_ = 0; }

  const uint8_t* data(size_t i) const { return static_cast<const uint8_t*>(iov_[i].iov_base); }
  size_t length(size_t i) const { return iov_[i].iov_len; }
  bool has_destination(size_t i) const { return headers_[i].msg_hdr.msg_name != nullptr; }
  NodeAddr to(size_t i) const { return NodeAddr::from_sockaddr(addrs_[i]); }
  // Datagrams i and j go to the same place.
  bool same_destination(size_t i, size_t j) const;

  // For a socket sending the batch: datagram i's header, and the iovecs from i on (contiguous).
  mmsghdr* headers() { return headers_.get(); }
  iovec* iov(size_t i) { return &iov_[i]; }
  sockaddr_in* addr(size_t i) { return &addrs_[i]; }

 private:
  size_t capacity_;
  size_t count_ = 0;
  std::unique_ptr<mmsghdr[]> headers_;
  std::unique_ptr<iovec[]> iov_;
  std::unique_ptr<sockaddr_in[]> addrs_;
};

// Segmented sends (UDP GSO): the system takes one buffer and one segment size and sends it as
// consecutive datagrams of that size to one destination.
inline constexpr size_t kGsoMaxSegments = 64;       // the system's UDP_MAX_SEGMENTS
inline constexpr size_t kGsoMaxBytes = 65507;       // the largest UDP payload over IPv4
// Every IPv4 route carries a 576-byte datagram whole: a segment of up to 548 bytes of payload
// fits any route, so a segmented send of such segments that fails with EINVAL is not the route's
// doing.
inline constexpr size_t kSmallestRouteSegment = 548;

// The end of the run of datagrams from `begin` that one segmented send can carry: the same
// destination, every datagram as long as the first, none empty, at most kGsoMaxSegments and
// kGsoMaxBytes. A run of one is a plain datagram.
//
// The system would also take a shorter last datagram; runs keep to one size all the same. Until
// the device cuts it, a run is one packet on its way out of this host, and a firewall rule that
// judges by length judges the run: a short last datagram that would pass such a rule alone would
// be refused with the longer ones before it.
size_t gso_run_end(const SendBatch& batch, size_t begin);

// What became of a send batch.
struct SendOutcome {
  size_t datagrams = 0;  // the system took these
  size_t bytes = 0;      // and their bytes
  size_t refused = 0;    // the system refused these; each is lost, as any UDP datagram may be
  size_t first_refused = 0;  // the first refused datagram's index, when refused > 0
  int first_errno = 0;       // and why
  // Nonzero: a segmented send failed with this errno (EIO, EINVAL or ENOPROTOOPT) because the
  // system cannot segment here; the run went out without segmenting, and so does every later
  // one (send_batch_through).
  int segmenting_errno = 0;
};

// The two system calls a batch send is made of: UdpSocket makes them for real, tests script
// them. Both wait while the send queue is full.
class BatchSendCalls {
 public:
  virtual ~BatchSendCalls() = default;
  // One segmented send of datagrams [begin, end) (a run as gso_run_end forms it): 0, or the
  // errno of its refusal (all of the run is refused).
  virtual int send_segmented(SendBatch& batch, size_t begin, size_t end) = 0;
  // One sendmmsg of datagrams [begin, end): how many the system took from `begin` on (at least
  // one), or minus the errno with which it refused the datagram at `begin`.
  virtual int send_many(SendBatch& batch, size_t begin, size_t end) = 0;
};

// What a socket's segmented sends may carry: whether the system segments at all, and for each
// recent destination the longest segment its route has been seen to take. A destination not
// held takes segments of any length. One socket's, used by one thread.
class SegmentLimits {
 public:
  // Whether the system can segment on this socket: unknown until told (UdpSocket probes at its
  // first batch), then yes, or no from then on.
  enum class Support { kUnknown, kYes, kNo };
  Support support() const { return support_; }
  void set_support(bool yes) { support_ = yes ? Support::kYes : Support::kNo; }

  // The longest segment a segmented send to datagram `i`'s destination may carry: 0 when
  // nothing goes segmented there (or at all).
  size_t longest_segment(const SendBatch& batch, size_t i) const;
  // The route to datagram `i`'s destination refused segments of `segment` bytes: only shorter
  // ones go segmented there from now on.
  void cap_route(const SendBatch& batch, size_t i, size_t segment);
  // Datagram `i`'s destination refuses datagrams whether segmented or not (port 0, say): none
  // goes segmented there; the socket can still segment for everyone else.
  void refuse_route(const SendBatch& batch, size_t i) { hold(batch, i, 0); }
  // Forgets every destination (a room switch: new destinations, new routes). The support stays.
  void forget_routes() { routes_used_ = 0; }

  // How many destinations are held at most: a service forwards to two.
  static constexpr size_t kRoutes = 4;

 private:
  struct Route {
    bool has_destination;  // false: the connected peer
    NodeAddr to;
    size_t longest;        // the longest segment it takes, 0 for none
  };
  const Route* find(const SendBatch& batch, size_t i) const;
  // Notes `longest` for datagram i's destination, unless a shorter one is held.
  void hold(const SendBatch& batch, size_t i, size_t longest);

  Support support_ = Support::kUnknown;
  Route routes_[kRoutes] = {};
  size_t routes_used_ = 0;
  size_t next_replaced_ = 0;  // when all are used, the oldest goes
};

// Sends every datagram of `batch` in order through `calls`: runs of two or more whose segment
// `limits` allows for their destination as segmented sends, everything else with sendmmsg, a
// refused datagram skipped and the rest sent. `limits.support()` must be known.
//
// A segmented send that fails with EIO, ENOPROTOOPT or EINVAL goes out with sendmmsg at once,
// and how that goes tells whose the failure was:
// - EINVAL there too: the destination's (a port 0, say); it gets no segmented send again, and
//   nothing is said, since segmenting has nothing to do with it.
// - else EINVAL for a segment longer than every route carries: the route's (the system refuses
//   to segment into datagrams longer than the route's MTU allows; sent one a message, they go
//   out fragmented): only shorter segments go segmented to that destination from then on, and
//   nothing is said, since nothing is lost.
// - else: the system cannot segment here. Nothing goes segmented on the socket again, and the
//   outcome says so (once).
SendOutcome send_batch_through(BatchSendCalls& calls, SendBatch& batch, SegmentLimits& limits);
