#include "datagram_batch.hpp"

#include <cstring>

namespace relay_client {

ReceiveBatch::ReceiveBatch(size_t slot_size)
    : slot_size_(slot_size),
      // Not zero-filled: the kernel writes what it delivers, and only that much is read back.
      slots_(std::make_unique_for_overwrite<char[]>(slot_size * kBatchSlots)) {
  prepare();
}

void ReceiveBatch::prepare() {
  count_ = 0;
  for (size_t i = 0; i < kBatchSlots; ++i) {
    iov_[i] = {slots_.get() + i * slot_size_, slot_size_};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &addrs_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
  }
}

void SendBatch::add(std::string_view bytes, const NodeAddr* to) {
  const size_t i = count_++;
  // sendmmsg reads the bytes only; the iovec type merely lacks const.
  iov_[i] = {const_cast<char*>(bytes.data()), bytes.size()};
  headers_[i] = {};
  headers_[i].msg_hdr.msg_iov = &iov_[i];
  headers_[i].msg_hdr.msg_iovlen = 1;
  if (to != nullptr) {
    addrs_[i] = to->to_sockaddr();
    headers_[i].msg_hdr.msg_name = &addrs_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
  }
}

}  // namespace relay_client
