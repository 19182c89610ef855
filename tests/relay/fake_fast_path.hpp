// A fast path in memory (FastPath): keeps the installed directions and what each has
// "forwarded", which a test adds by hand, and writes each install and remove into a timeline
// that a TimelineSocket shares, so a test sees which came before which answer. Safe for a
// reader thread (read) beside the worker.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "relay/fast_path.hpp"
#include "relay/scripted_socket.hpp"

// Short names for the addresses a test uses; an address without one shows as its text.
using AddrNames = std::vector<std::pair<NodeAddr, std::string>>;

inline std::string name_of(const AddrNames& names, const NodeAddr& a) {
  for (const auto& [addr, name] : names) {
    if (addr == a) return name;
  }
  return a.text();
}

class FakeFastPath final : public FastPath {
 public:
  FakeFastPath(std::vector<std::string>* timeline, AddrNames names)
      : timeline_(timeline), names_(std::move(names)) {}

  Error install(const NodeAddr& service, const NodeAddr& from, const NodeAddr& to) override {
    std::lock_guard<std::mutex> hold(mu_);
    const std::string what = "install " + name_of(names_, from) + ">" + name_of(names_, to);
    if (refuse_installs) {
      timeline_->push_back(what + " refused");
      return Error::msg("map full");
    }
    timeline_->push_back(what);
    entries_[{key(service), key(from)}] = Entry{to, {}};
    return Error();
  }

  void remove(const NodeAddr& service, const NodeAddr& from, FastPathCounts* final) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      timeline_->push_back("remove " + name_of(names_, from));
      auto it = entries_.find({key(service), key(from)});
      if (it != entries_.end()) {
        if (final != nullptr) *final += it->second.counts;
        entries_.erase(it);
      }
    }
    if (after_remove) after_remove();
  }

  FastPathCounts read(const NodeAddr& service) const override {
    std::lock_guard<std::mutex> hold(mu_);
    ++reads_;
    FastPathCounts sum;
    for (const auto& [k, e] : entries_) {
      if (k.first == key(service)) sum += e.counts;
    }
    return sum;
  }

  // The fast path forwarded `n` datagrams of `bytes` each from `from` (and failed `failed`):
  // counted only where a direction is installed, as a real one counts.
  void forwarded(const NodeAddr& service, const NodeAddr& from, uint64_t n, uint64_t bytes,
                 uint64_t failed = 0) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = entries_.find({key(service), key(from)});
    if (it == entries_.end()) return;
    it->second.counts += FastPathCounts{n, n * bytes, failed};
  }

  size_t installed() const {
    std::lock_guard<std::mutex> hold(mu_);
    return entries_.size();
  }
  uint64_t reads() const {
    std::lock_guard<std::mutex> hold(mu_);
    return reads_;
  }

  bool refuse_installs = false;
  std::function<void()> after_remove;  // runs on the remover's thread, after the entry is gone

 private:
  struct Entry {
    NodeAddr to;
    FastPathCounts counts;
  };
  static uint64_t key(const NodeAddr& a) { return uint64_t{a.ip_be} << 16 | a.port_be; }

  mutable std::mutex mu_;
  mutable uint64_t reads_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, Entry> entries_;
  std::vector<std::string>* timeline_;
  AddrNames names_;
};

// A ScriptedSocket whose sends also go into the timeline: "to B: answer 0" for an auth
// response, "to B: BYTES" for anything else.
class TimelineSocket final : public PacketSocket {
 public:
  TimelineSocket(std::vector<std::string>* timeline, const AddrNames* names,
                 std::vector<Datagram> script)
      : inner_(std::move(script)), timeline_(timeline), names_(names) {}
  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override {
    return inner_.receive(buf, cap, n, from);
  }
  Error receive_batch(ReceiveBatch& batch) override { return inner_.receive_batch(batch); }
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    const bool sent = inner_.send_to(data, n, to);
    note();
    return sent;
  }
  SendOutcome send_batch(SendBatch& batch) override {
    const SendOutcome out = inner_.send_batch(batch);
    note();
    return out;
  }
  void close() override { inner_.close(); }

 private:
  void note() {
    for (; noted_ < inner_.sent.size(); ++noted_) {
      const Datagram& d = inner_.sent[noted_];
      std::string what = d.bytes;
      for (int r = 0; r < 4; ++r) {
        if (d.bytes == response(r)) what = "answer " + std::to_string(r);
      }
      timeline_->push_back("to " + name_of(*names_, d.addr) + ": " + what);
    }
  }

  ScriptedSocket inner_;
  std::vector<std::string>* timeline_;
  const AddrNames* names_;
  size_t noted_ = 0;
};
