// Runs the real relay-client binary as a child process for the end-to-end tests: its standard
// input is a pipe that the test writes, its standard output and standard error are captured.
//
// Every wait has a deadline. A ClientProcess always ends and reaps its child when it goes, even
// when a test fails half-way (the shared e2e::ChildProcess does the process handling).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace client_e2e {

using e2e::Millis;

class ClientProcess : public e2e::ChildProcess {
 public:
  // Starts RELAY_CLIENT_BIN with `args`. The environment is the test's own without RELAY_KEY,
  // plus RELAY_KEY=`key` when a key is given. Standard input is a pipe; `streams` may close
  // or change the others (its stdin_pipe and env are set here).
  ClientProcess(const std::vector<std::string>& args, std::optional<std::string> key,
                e2e::ChildOptions streams = {});

  // Waits until standard error holds `needle`.
  bool wait_for_err(std::string_view needle, Millis timeout = e2e::kMustHappen) const;
  // Waits until standard output holds at least `size` bytes.
  bool wait_for_out_size(size_t size, Millis timeout = e2e::kMustHappen) const;
};

// A UDP port on 127.0.0.1 that the test holds while nothing is to listen there: no other test
// can take it, and a datagram sent to it still meets a closed port (the socket that holds it is
// connected to itself, so the system takes no datagram from elsewhere for it and reports the
// port unreachable, as for a port where nothing listens).
class HeldPort {
 public:
  HeldPort();                        // a free port
  explicit HeldPort(uint16_t port);  // this port; held() is false when it is taken
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool held() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Lets the port go, for a server that is to bind it next.
  void release();

 private:
  bool hold(uint16_t port);
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A relay-server serving one service (the test key) at 127.0.0.1:`port`, from a configuration
// in `dir`; null when it did not bind the port in time.
std::unique_ptr<e2e::ServerProcess> start_relay(e2e::TempDir& dir, uint16_t port);

// The same on a free port: a port that another process takes between the pick and the bind
// is given up for the next free one.
std::unique_ptr<e2e::ServerProcess> start_relay_on_free_port(e2e::TempDir& dir, uint16_t* port);

// The port of the bridge as the client announces it ("bridging 127.0.0.1:PORT"), or 0.
uint16_t announced_bridge_port(const std::string& err_text);

}  // namespace client_e2e
