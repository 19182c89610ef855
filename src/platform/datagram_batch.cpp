#include "platform/datagram_batch.hpp"

#include <cerrno>

void ReceiveBatch::prepare() {
  if (!made()) {
    // Not zero-filled: the system writes what it delivers, and only that much is read back, so
    // a slot's pages are touched only when a datagram first lands in it.
    slots_ = std::make_unique_for_overwrite<uint8_t[]>(slot_size_ * capacity_);
    headers_ = std::make_unique_for_overwrite<mmsghdr[]>(capacity_);
    iov_ = std::make_unique_for_overwrite<iovec[]>(capacity_);
    addrs_ = std::make_unique_for_overwrite<sockaddr_in[]>(capacity_);
    for (size_t i = 0; i < capacity_; ++i) {
      iov_[i] = {slot(i), slot_size_};
      headers_[i] = {};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_name = &addrs_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    }
  } else {
    // A receive writes, in each header it fills, the datagram's length, flags and sender's
    // address length; only the last is read by the next receive. The rest stays as made.
    for (size_t i = 0; i < count_; ++i) headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
  }
  count_ = 0;
}

void ReceiveBatch::set(size_t i, size_t wire_size, const NodeAddr& from) {
  headers_[i].msg_len = static_cast<unsigned>(wire_size);
  addrs_[i] = from.to_sockaddr();
}

void SendBatch::add(const uint8_t* data, size_t n, const NodeAddr* to) {
  if (!headers_) {
    headers_ = std::make_unique_for_overwrite<mmsghdr[]>(capacity_);
    iov_ = std::make_unique_for_overwrite<iovec[]>(capacity_);
    addrs_ = std::make_unique_for_overwrite<sockaddr_in[]>(capacity_);
  }
  const size_t i = count_++;
  // The system only reads the bytes; the iovec type merely lacks const.
  iov_[i] = {const_cast<uint8_t*>(data), n};
  // The slot may hold a former batch's header; clearing it leaves msg_name null, which
  // has_destination reads as the connected peer.
  headers_[i] = {};
  headers_[i].msg_hdr.msg_iov = &iov_[i];
  headers_[i].msg_hdr.msg_iovlen = 1;
  if (to != nullptr) {
    addrs_[i] = to->to_sockaddr();
    headers_[i].msg_hdr.msg_name = &addrs_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
  }
}

bool SendBatch::same_destination(size_t i, size_t j) const {
  if (has_destination(i) != has_destination(j)) return false;
  // Without destinations the addrs_ entries were not written for this batch, so they must not be
  // compared.
  if (!has_destination(i)) return true;
  return addrs_[i].sin_addr.s_addr == addrs_[j].sin_addr.s_addr &&
         addrs_[i].sin_port == addrs_[j].sin_port;
}

size_t gso_run_end(const SendBatch& batch, size_t begin) {
  const size_t segment = batch.length(begin);
  size_t end = begin + 1;
  if (segment == 0) return end;
  size_t bytes = segment;
  // With 1200-byte datagrams the byte limit ends the run first: 54 make 64800 bytes, and a 55th
  // would make 66000, above 65507.
  while (end < batch.count() && end - begin < kGsoMaxSegments &&
         batch.same_destination(begin, end)) {
    const size_t n = batch.length(end);
    if (n != segment || bytes + n > kGsoMaxBytes) break;
    bytes += n;
    ++end;
  }
  return end;
}

const SegmentLimits::Route* SegmentLimits::find(const SendBatch& batch, size_t i) const {
  const bool has = batch.has_destination(i);
  const NodeAddr to = has ? batch.to(i) : NodeAddr{};
  for (size_t r = 0; r < routes_used_; ++r) {
    if (routes_[r].has_destination == has && routes_[r].to == to) return &routes_[r];
  }
  return nullptr;
}

size_t SegmentLimits::longest_segment(const SendBatch& batch, size_t i) const {
  if (support_ != Support::kYes) return 0;
  const Route* route = find(batch, i);
  return route != nullptr ? route->longest : kGsoMaxBytes;
}

void SegmentLimits::cap_route(const SendBatch& batch, size_t i, size_t segment) {
  hold(batch, i, segment - 1);
}

void SegmentLimits::hold(const SendBatch& batch, size_t i, size_t longest) {
  if (const Route* held = find(batch, i)) {
    Route* route = &routes_[held - routes_];
    if (longest < route->longest) route->longest = longest;
    return;
  }
  size_t r = routes_used_;
  if (r < kRoutes) {
    ++routes_used_;
  } else {
    r = next_replaced_;
    next_replaced_ = (next_replaced_ + 1) % kRoutes;
  }
  const bool has = batch.has_destination(i);
  routes_[r] = {has, has ? batch.to(i) : NodeAddr{}, longest};
}

namespace {

bool cannot_segment(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT; }

}  // namespace

SendOutcome send_batch_through(BatchSendCalls& calls, SendBatch& batch, SegmentLimits& limits) {
  SendOutcome out;
  auto taken = [&](size_t begin, size_t end) {
    out.datagrams += end - begin;
    for (size_t i = begin; i < end; ++i) out.bytes += batch.length(i);
  };
  auto refused = [&](size_t begin, size_t end, int err) {
    if (out.refused == 0) {
      out.first_refused = begin;
      out.first_errno = err;
    }
    out.refused += end - begin;
  };
  size_t plain = 0;  // datagrams from here up to `next` go out with sendmmsg
  // Sends [plain, end) with sendmmsg; the errno with which the first of them was refused, 0
  // when it was taken.
  auto send_plain = [&](size_t end) {
    int first_err = 0;
    const size_t first = plain;
    while (plain < end) {
      const int r = calls.send_many(batch, plain, end);
      if (r > 0) {
        taken(plain, plain + static_cast<size_t>(r));
        plain += static_cast<size_t>(r);
      } else {
        if (plain == first) first_err = -r;
        refused(plain, plain + 1, -r);
        ++plain;
      }
    }
    return first_err;
  };

  size_t next = 0;
  while (next < batch.count()) {
    if (limits.support() != SegmentLimits::Support::kYes) break;  // the rest: sendmmsg
    const size_t end = gso_run_end(batch, next);
    const size_t segment = batch.length(next);
    if (end - next < 2 || segment > limits.longest_segment(batch, next)) {
      next = end;
      continue;
    }
    send_plain(next);
    const int err = calls.send_segmented(batch, next, end);
    if (err == 0) {
      taken(next, end);
    } else if (cannot_segment(err)) {
      const int plain_err = send_plain(end);
      if (err == EINVAL && plain_err == EINVAL) {
        limits.refuse_route(batch, next);
      } else if (err == EINVAL && segment > kSmallestRouteSegment) {
        limits.cap_route(batch, next, segment);
      } else {
        limits.set_support(false);
        out.segmenting_errno = err;
      }
    } else {
      refused(next, end, err);
    }
    plain = next = end;
  }
  send_plain(batch.count());
  return out;
}
