// Black-box harness for the end-to-end tests: runs the real relay-server binary as a child
// process, captures its standard output and standard error, and talks to its services over UDP
// on 127.0.0.1. Nothing here links the server's own code.
//
// Every wait is bounded by a deadline and polls (or blocks on a condition) in short steps; no
// test synchronises by sleeping. A ChildProcess (and so a ServerProcess) always ends and reaps
// its child, even when a test fails half-way. All objects here belong to the test thread that
// made them; only a ChildProcess's output buffers are shared with its reader thread, behind a
// mutex.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long a test waits for something that must happen (generous: the machine is shared), and
// how long it waits to be sure that something does not happen after a synchronisation point.
inline constexpr Millis kMustHappen{5000};
inline constexpr Millis kMustNotHappen{250};

// The service key written into the configuration files; it must never appear in any output.
inline constexpr std::string_view kServiceKey = "s3cr3t-KEY";

// ---- configuration files ----------------------------------------------------------------

// A directory made with mkdtemp; removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to a file of that name in the directory; returns its full path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

struct ServiceConf {
  std::string ip = "127.0.0.1";
  int64_t port = 0;
  std::string key{kServiceKey};
};

// {"services":[{"port":..,"ip":"..","key":".."},...]}
std::string config_json(const std::vector<ServiceConf>& services);

// A JSON string literal for `text` (quotes included), escaping what JSON requires.
std::string json_quote(std::string_view text);

// ---- ports and sockets --------------------------------------------------------------------

// A UDP port on 127.0.0.1 that nothing holds at the moment of the call. Ports are taken below
// the system's ephemeral range, so that the tests' own client sockets (bound to port 0) cannot
// take a port between this call and the server's bind.
uint16_t free_udp_port();

// Waits until process `pid` holds a UDP socket bound to `ip`:`port` (ip 0 = any address), by
// reading /proc/net/udp and matching the socket's inode against /proc/PID/fd.
bool wait_udp_bound(pid_t pid, in_addr_t ip_net_order, uint16_t port, Millis timeout);

struct Datagram {
  std::string bytes;
  std::string from_ip;  // dotted text
  uint16_t from_port = 0;
};

// A client socket bound to 127.0.0.1:0.
class UdpNode {
 public:
  UdpNode();
  ~UdpNode();
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  uint16_t port() const { return port_; }
  // Sends one datagram to 127.0.0.1:`to_port`; a failed send is a test failure.
  void send_to(uint16_t to_port, std::string_view bytes) const;
  // The next datagram, or none within `timeout`. Datagrams up to 64 KiB arrive whole.
  std::optional<Datagram> receive(Millis timeout) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A socket that holds 127.0.0.1:`port` (no address reuse), so that another bind to it fails.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- control datagrams --------------------------------------------------------------------

inline constexpr char kMarker = '\xFF';

// The marker byte followed by `json`, unchanged.
std::string control(std::string_view json);
// An auth request: marker + {"cmd":CMD,"id":ID,"key":KEY,"roomid":ROOM,"type":TYPE}.
std::string auth_request(std::string_view key, std::string_view id, std::string_view room,
                         int64_t type = 1, int64_t cmd = 1);

// The four auth responses, byte for byte (marker byte included).
extern const std::string kAuthSuccess;       // 42 bytes
extern const std::string kAuthParseFailed;   // 60 bytes
extern const std::string kAuthKeyFailed;     // 58 bytes
extern const std::string kAuthCapacityFull;  // 62 bytes

// Printable form of a byte string for failure messages and line matches: the project's one rule
// (append_shown in platform/ascii.hpp; non-printing bytes as \xhh, a backslash doubled).
std::string printable(std::string_view bytes);

// ---- child processes and the server -------------------------------------------------------

// Splits standard error into log lines. A line whose first 20 bytes are not the date prefix
// "YYYY/MM/DD HH:MM:SS " is malformed; the others contribute their body (what follows the
// prefix). Only complete lines count; a trailing piece without a newline is left out.
struct LogLines {
  std::vector<std::string> bodies;
  std::vector<std::string> malformed;
};
LogLines split_log(std::string_view err_text);

// A program run as a child process: its standard output and standard error are captured by a
// reader thread; its standard input is /dev/null, or a pipe that the test writes.
struct ChildOptions {
  bool stdin_pipe = false;  // a pipe for ChildProcess::write_stdin, instead of /dev/null
  // The child's whole environment ("NAME=value" each); none: the test's own.
  std::optional<std::vector<std::string>> env;
  // Starts the child with an empty argument vector, without even the program name.
  bool empty_argv = false;
  // Starts the child with standard output or standard error closed (`>&-`, `2>&-`): nothing of
  // that stream is captured.
  bool close_stdout = false;
  bool close_stderr = false;
  // The reader of standard error goes away after the first whole line, as `2>&1 | head -n1`
  // would: later writes to it fail (EPIPE), and nothing after that line is captured.
  bool err_reader_leaves = false;
  // Standard output is a pipe whose reader has gone before the child starts (`| true` that
  // ended first): every write to it fails (EPIPE), and nothing of it is captured.
  bool stdout_unread = false;
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `args` after the program name; a failure to start is a test
  // failure, and spawned() stays false.
  ChildProcess(std::string program, const std::vector<std::string>& args,
               ChildOptions options = {});
  // Ends the process if it still runs (SIGTERM, then SIGKILL), reaps it, joins the reader.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool spawned() const { return pid_ > 0; }

  // Writes to the child's standard input (ChildOptions::stdin_pipe); a failed write is a test
  // failure.
  void write_stdin(std::string_view bytes);
  void close_stdin();

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

  // Waits until `pred(out, err)` holds for the output so far. The predicate runs with the
  // output locked, each time more arrives.
  template <typename Pred>
  bool wait_until(Pred pred, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return pred(std::as_const(out_), std::as_const(err_)); });
  }

  // Waits for the process to end by itself; returns its wait status, or none on timeout.
  std::optional<int> wait_for_exit(Millis timeout = kMustHappen);
  // Ends the process: SIGTERM, and SIGKILL if it has not ended within `grace`. Idempotent.
  void stop(Millis grace = 2000ms);
  bool exited() const { return status_.has_value(); }

 private:
  void read_loop(int out_fd, int err_fd, bool err_leaves);
  bool drained(Millis timeout) const;

  std::string program_;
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

// The relay-server binary (RELAY_SERVER_BIN) with its standard error read as the log.
class ServerProcess : public ChildProcess {
 public:
  // Starts RELAY_SERVER_BIN with `args` (after the program name); stdin is /dev/null.
  explicit ServerProcess(const std::vector<std::string>& args, ChildOptions options = {});

  // Bodies of the complete, well-formed log lines so far, in order.
  std::vector<std::string> log_bodies() const;
  // The number of complete log lines so far: a mark for log_bodies_since / wait_for_log.
  size_t log_mark() const;
  std::vector<std::string> log_bodies_since(size_t mark) const;

  // Waits until a log line with exactly this body stands at or after position `from`.
  bool wait_for_log(std::string_view body, Millis timeout = kMustHappen, size_t from = 0) const;
  // Waits until a log body at or after `from` matches `re` as a whole.
  bool wait_for_log_matching(const std::regex& re, Millis timeout = kMustHappen,
                             size_t from = 0) const;
  // Waits until `count` log lines with exactly this body stand in the log.
  bool wait_for_log_count(std::string_view body, size_t count,
                          Millis timeout = kMustHappen) const;
  // Waits until standard output holds this text as one whole line (without its newline).
  bool wait_for_stdout_line(std::string_view line, Millis timeout = kMustHappen) const;

  // Output hygiene, checked at the end of tests: no malformed log line, and none of `secrets`
  // anywhere in standard output or standard error.
  ::testing::AssertionResult clean_output(const std::vector<std::string>& secrets) const;
};

// "exited with 0", "killed by signal 15", ... for failure messages.
std::string describe_status(int status);
inline bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// ---- exchanges with a service ------------------------------------------------------------

// Sends `request` from `node` to the service at 127.0.0.1:`service_port` and expects exactly
// `expected` back, sent from 127.0.0.1:`service_port`.
::testing::AssertionResult expect_answer(uint16_t service_port, const UdpNode& node,
                                         std::string_view request, const std::string& expected);
// Sends `payload` from `from` to the service and expects `delivered` (the payload itself when
// not given) as the next datagram at `to`, sent from 127.0.0.1:`service_port`.
::testing::AssertionResult expect_relayed(uint16_t service_port, const UdpNode& from,
                                          const UdpNode& to, std::string_view payload,
                                          std::optional<std::string_view> delivered = {});
// Expects that `node` receives nothing within kMustNotHappen.
::testing::AssertionResult receives_nothing(const UdpNode& node);

// A placeholder in an expected list of log bodies that stands for any one non-empty line (for
// lines whose wording is not fixed).
inline const std::string kAnyLine = "<any line>";
// Compares log bodies with an expected list, kAnyLine matching any one non-empty body.
::testing::AssertionResult bodies_match(const std::vector<std::string>& actual,
                                        const std::vector<std::string>& expected);


// ---- one running service ------------------------------------------------------------------

// A server with one service on 127.0.0.1 at a free port, key kServiceKey, already bound.
// The fixtures that hold one call finish() from their TearDown.
class RunningService {
 public:
  RunningService();
  uint16_t port() const { return port_; }
  ServerProcess& server() { return *server_; }
  bool ready() const { return ready_; }

  // Sends an auth request with the service key from `node` and expects the success answer
  // from the service's address.
  ::testing::AssertionResult admit(const UdpNode& node, std::string_view id,
                                   std::string_view room, int64_t type = 1);
  // Sends `request` from `node` and expects exactly `expected` back from the service.
  ::testing::AssertionResult expect_answer(const UdpNode& node, std::string_view request,
                                           const std::string& expected) {
    return e2e::expect_answer(port_, node, request, expected);
  }
  // Sends `payload` from `from` and expects it, exactly `delivered` (the payload itself when
  // empty), at `to`, sent from the service's address and port.
  ::testing::AssertionResult expect_relayed(const UdpNode& from, const UdpNode& to,
                                            std::string_view payload,
                                            std::optional<std::string_view> delivered = {}) {
    return e2e::expect_relayed(port_, from, to, payload, delivered);
  }
  // Keys that a test presented: they join the service key on the list of never-shown texts.
  void add_secret(std::string secret) { secrets_.push_back(std::move(secret)); }
  // Checks that the server still runs and that its output is clean; then ends it.
  void finish();

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  bool ready_ = false;
  std::vector<std::string> secrets_{std::string(kServiceKey)};
};

}  // namespace e2e
