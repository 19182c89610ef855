// Buffers for moving many datagrams with one system call (recvmmsg, sendmmsg), made once per
// socket and direction and reused for every batch, so that the bridge allocates, zero-fills
// and copies nothing per datagram: a received datagram is sent on straight from its slot.
//
// A batch belongs to the one thread that runs the session.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/node_addr.hpp"

namespace relay_client {

// How many datagrams one call moves at most.
inline constexpr size_t kBatchSlots = 64;

// kBatchSlots receive slots of `slot_size` bytes each, with their source addresses.
class ReceiveBatch {
 public:
  explicit ReceiveBatch(size_t slot_size);

  size_t count() const { return count_; }
  // The bytes of datagram i as received: at most slot_size, the rest of a longer one is cut.
  std::string_view bytes(size_t i) const {
    return {slots_.get() + i * slot_size_, std::min(size(i), slot_size_)};
  }
  // Its length on the wire, also when it was longer than its slot.
  size_t size(size_t i) const { return headers_[i].msg_len; }
  NodeAddr from(size_t i) const { return NodeAddr::from_sockaddr(addrs_[i]); }

 private:
  friend class ClientSocket;
  void prepare();  // resets the headers for the next call

  size_t slot_size_;
  size_t count_ = 0;
  std::unique_ptr<char[]> slots_;
  mmsghdr headers_[kBatchSlots];
  iovec iov_[kBatchSlots];
  sockaddr_in addrs_[kBatchSlots];
};

// Up to kBatchSlots datagrams to send, each a view of bytes that stay valid until the batch is
// sent (a slot of a ReceiveBatch, typically), with an optional destination each.
class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool full() const { return count_ == kBatchSlots; }
  size_t count() const { return count_; }
  // `to` null: the connected peer.
  void add(std::string_view bytes, const NodeAddr* to);
  void clear() { count_ = 0; }

 private:
  friend class ClientSocket;
  size_t count_ = 0;
  mmsghdr headers_[kBatchSlots]{};
  iovec iov_[kBatchSlots]{};
  sockaddr_in addrs_[kBatchSlots]{};
};

}  // namespace relay_client
