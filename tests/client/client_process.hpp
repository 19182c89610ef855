// Runs the real relay-client binary as a child process for the end-to-end tests: its standard
// input is a pipe that the test writes, its standard output and standard error are captured.
//
// Every wait has a deadline. A ClientProcess always ends and reaps its child when it goes, even
// when a test fails half-way. The object belongs to the test thread; only the captured output is
// shared with the reader thread, behind a mutex.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace client_e2e {

using e2e::Millis;

class ClientProcess {
 public:
  // Starts RELAY_CLIENT_BIN with `args`. The environment is the test's own without RELAY_KEY,
  // plus RELAY_KEY=`key` when a key is given.
  ClientProcess(const std::vector<std::string>& args, std::optional<std::string> key);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool spawned() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; a failed write is a test failure.
  void write_stdin(std::string_view bytes);
  void close_stdin();

  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `needle`.
  bool wait_for_err(std::string_view needle, Millis timeout = e2e::kMustHappen) const;
  // Waits until standard output holds at least `size` bytes.
  bool wait_for_out_size(size_t size, Millis timeout = e2e::kMustHappen) const;

  // Waits for the child to end by itself; its wait status, or none on timeout.
  std::optional<int> wait_for_exit(Millis timeout = e2e::kMustHappen);
  // SIGTERM, then SIGKILL after `grace`; reaps the child. Idempotent.
  void stop(Millis grace = Millis(2000));

 private:
  void read_loop(int out_fd, int err_fd);
  template <typename Pred>
  bool wait_until(Pred pred, Millis timeout) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
};

// The port of the bridge as the client announces it ("bridging 127.0.0.1:PORT"), or 0.
uint16_t announced_bridge_port(const std::string& err_text);

}  // namespace client_e2e
