// A PacketSocket that hands out a scripted list of datagrams, records what is sent (or fails
// every send when asked), and fails the receive after the script ends: drives the worker loop
// and admission in memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/udp_socket.hpp"

struct Datagram {
  NodeAddr addr;  // the sender (received) or the destination (sent)
  std::string bytes;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

class ScriptedSocket final : public PacketSocket {
 public:
  explicit ScriptedSocket(std::vector<Datagram> script = {}) : script_(std::move(script)) {}

  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override {
    if (next_ >= script_.size()) return Error::msg("read udp4 127.0.0.1:9000: scripted failure");
    const Datagram& d = script_[next_++];
    *n = d.bytes.size() < cap ? d.bytes.size() : cap;
    std::memcpy(buf, d.bytes.data(), *n);
    *from = d.addr;
    return Error();
  }
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    if (fail_sends) return false;
    sent.push_back({to, std::string(reinterpret_cast<const char*>(data), n)});
    return true;
  }
  void close() override { closed = true; }

  std::vector<Datagram> sent;
  bool closed = false;
  bool fail_sends = false;  // every send fails (not recorded in `sent`)

 private:
  std::vector<Datagram> script_;
  size_t next_ = 0;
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
