// Runs the real relay-client binary as a child process for the end-to-end tests: its standard
// input is a pipe that the test writes, its standard output and standard error are captured.
//
// Every wait has a deadline. A ClientProcess always ends and reaps its child when it goes, even
// when a test fails half-way (the shared e2e::ChildProcess does the process handling).
#pragma once

#include <cstdint>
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
  // plus RELAY_KEY=`key` when a key is given.
  ClientProcess(const std::vector<std::string>& args, std::optional<std::string> key);

  // Waits until standard error holds `needle`.
  bool wait_for_err(std::string_view needle, Millis timeout = e2e::kMustHappen) const;
  // Waits until standard output holds at least `size` bytes.
  bool wait_for_out_size(size_t size, Millis timeout = e2e::kMustHappen) const;
};

// The port of the bridge as the client announces it ("bridging 127.0.0.1:PORT"), or 0.
uint16_t announced_bridge_port(const std::string& err_text);

}  // namespace client_e2e
