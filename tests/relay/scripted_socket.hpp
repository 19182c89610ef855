// A PacketSocket that hands out a scripted list of datagrams (one a receive, or scripted
// batches), records what is sent (or refuses chosen sends, every send, or segmented sends), and
// fails the receive after the script ends: drives the worker loop and admission in memory.
// Batches go out through the platform's own send walk (send_batch_through), over scripted
// calls that the socket records.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_socket.hpp"

struct Datagram {
  NodeAddr addr;  // the sender (received) or the destination (sent)
  std::string bytes;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

class ScriptedSocket final : public PacketSocket, private BatchSendCalls {
 public:
  // Each datagram arrives with a receive of its own.
  explicit ScriptedSocket(std::vector<Datagram> script = {}) {
    for (Datagram& d : script) batches_.push_back({std::move(d)});
  }
  // Each inner list arrives with one batch receive.
  struct Batches {};
  ScriptedSocket(Batches, std::vector<std::vector<Datagram>> batches)
      : batches_(std::move(batches)) {}

  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override {
    if (next_ >= batches_.size()) return ended();
    const Datagram& d = batches_[next_++].at(0);
    *n = d.bytes.size() < cap ? d.bytes.size() : cap;
    std::memcpy(buf, d.bytes.data(), *n);
    *from = d.addr;
    return Error();
  }
  Error receive_batch(ReceiveBatch& batch) override {
    if (next_ >= batches_.size()) return ended();
    batch.prepare();
    const std::vector<Datagram>& in = batches_[next_++];
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t placed = std::min(in[i].bytes.size(), batch.slot_size());
      std::memcpy(batch.slot(i), in[i].bytes.data(), placed);
      batch.set(i, in[i].bytes.size(), in[i].addr);
    }
    batch.set_count(in.size());
    return Error();
  }
  // Every wait is recorded. While the script lasts, or once `quiet_waits` are used up, a
  // datagram is there at once; after the script, each of the first `quiet_waits` waits finds
  // nothing, and the time it asked for passes (`pass_time`, when set).
  Error wait_readable(int64_t timeout_ns, bool* readable) override {
    waits.push_back(timeout_ns);
    *readable = next_ < batches_.size() || quiet_waits == 0;
    if (!*readable) {
      --quiet_waits;
      if (pass_time) pass_time(timeout_ns);
    }
    return Error();
  }
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    if (fail_sends || to.port_be == 0) return false;
    calls.push_back("one");
    sent.push_back({to, std::string(reinterpret_cast<const char*>(data), n)});
    return true;
  }
  SendOutcome send_batch(SendBatch& batch) override {
    return send_batch_through(*this, batch, segment_limits_);
  }
  void forget_routes() override {
    calls.push_back("forget routes");
    segment_limits_.forget_routes();
  }
  void close() override { closed = true; }

  std::vector<Datagram> sent;
  // The send calls in order: "one" (send_to), "mmsg N" (N datagrams taken), "gso N" (a run of
  // N taken), "refused" (a datagram or run refused), "gso unsupported".
  std::vector<std::string> calls;
  std::vector<int64_t> waits;  // the timeouts of wait_readable, in order
  int quiet_waits = 0;
  std::function<void(int64_t)> pass_time;
  bool closed = false;
  bool fail_sends = false;     // every send fails (not recorded in `sent`)
  std::string refuse_prefix;   // when not empty: datagrams that start with it are refused
  bool refuse_segmenting = false;  // segmented sends fail with EINVAL, as without GSO support
  size_t route_segment_max = 0;    // nonzero: longer segments fail with EINVAL, as on a route
                                   // whose MTU is too small for them
  // The same for one destination's route alone.
  std::vector<std::pair<NodeAddr, size_t>> route_segment_max_to;
  // As the system does, every send to port 0 fails with EINVAL, segmented or not.

 private:
  static Error ended() { return Error::msg("read udp4 127.0.0.1:9000: scripted failure"); }
  bool refused(const SendBatch& batch, size_t i) const {
    return fail_sends ||
           (!refuse_prefix.empty() &&
            std::string_view(reinterpret_cast<const char*>(batch.data(i)), batch.length(i))
                .starts_with(refuse_prefix));
  }
  size_t route_max(const NodeAddr& to) const {
    size_t max = route_segment_max != 0 ? route_segment_max : SIZE_MAX;
    for (const auto& [dest, n] : route_segment_max_to) {
      if (dest == to && n < max) max = n;
    }
    return max;
  }
  void record(const SendBatch& batch, size_t i) {
    sent.push_back({batch.to(i), std::string(reinterpret_cast<const char*>(batch.data(i)),
                                             batch.length(i))});
  }
  int send_segmented(SendBatch& batch, size_t begin, size_t end) override {
    if (refuse_segmenting) {
      calls.push_back("gso unsupported");
      return EINVAL;
    }
    if (batch.to(begin).port_be == 0) {
      calls.push_back("gso to port 0");
      return EINVAL;
    }
    if (batch.length(begin) > route_max(batch.to(begin))) {
      calls.push_back("gso too long for the route");
      return EINVAL;
    }
    for (size_t i = begin; i < end; ++i) {
      if (refused(batch, i)) {
        calls.push_back("refused");
        return EPERM;
      }
    }
    calls.push_back("gso " + std::to_string(end - begin));
    for (size_t i = begin; i < end; ++i) record(batch, i);
    return 0;
  }
  int send_many(SendBatch& batch, size_t begin, size_t end) override {
    size_t i = begin;
    while (i < end && !refused(batch, i) && batch.to(i).port_be != 0) record(batch, i++);
    if (i == begin) {
      calls.push_back("refused");
      return batch.to(i).port_be == 0 ? -EINVAL : -EPERM;
    }
    calls.push_back("mmsg " + std::to_string(i - begin));
    return static_cast<int>(i - begin);
  }

  std::vector<std::vector<Datagram>> batches_;
  size_t next_ = 0;
  SegmentLimits segment_limits_ = [] {
    SegmentLimits l;
    l.set_support(true);
    return l;
  }();
};

inline NodeAddr addr(uint8_t last, uint16_t port) {
  return NodeAddr::from_host(0x7F000000u | last, port);
}

inline std::string control(std::string_view json) {
  return std::string("\xFF", 1) + std::string(json);
}

inline std::string response(int result) {
  static const char* kBodies[] = {
      R"({"cmd":2,"result":0,"descript":"success"})",
      R"({"cmd":2,"result":1,"descript":"parse auth request failed"})",
      R"({"cmd":2,"result":2,"descript":"check secret key failed"})",
      R"j({"cmd":2,"result":3,"descript":"reached maximum capacity(2)"})j",
  };
  return control(kBodies[result]);
}
