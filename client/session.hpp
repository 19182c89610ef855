// One run of the client as a node of a relay service: joining (the auth request, sent again
// while no answer comes), then carrying data between the relay and standard input/output or a
// local UDP port until the input ends, the client is told to stop, or the relay refuses it.
//
// The session is driven by one thread and a poll loop; nothing in it is shared or locked.
// Its descriptors come from outside (standard input and output, and a descriptor that becomes
// readable when the client is to stop, a signalfd in the program), so that the same loop can be
// driven with pipes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_options.hpp"
#include "auth_messages.hpp"
#include "client_socket.hpp"
#include "outgoing.hpp"
#include "throttle.hpp"

namespace relay_client {

// The exit statuses of relay-client.
enum ExitCode : int {
  kExitOk = 0,        // the input ended, or the client was told to stop
  kExitFailure = 1,   // a socket, file or output error
  kExitUsage = 2,     // a wrong command line or key source
  kExitRefused = 3,   // the relay answered with result code 1, 2 or 3
  kExitNoAnswer = 4,  // no answer to the auth request after every retry
};

struct Counters {
  uint64_t sent = 0;           // data datagrams sent to the relay
  uint64_t received = 0;       // data datagrams received from the relay
  uint64_t refused = 0;        // payloads that could not travel as data (0xFF first, too long)
  uint64_t undeliverable = 0;  // bridge: from the relay, but no local program to take them yet
  uint64_t send_failures = 0;  // sends that the system refused
};

// The auth requests a session sends, built beforehand (they carry the key).
struct SessionRequests {
  std::string join;   // for --room
  std::string evict;  // for the eviction room, when an old address of this node fills --room
  std::string evict_room;
};

// Rebinding recovery. The relay knows a node by its address. When this node's address changes
// while its room is full (a NAT mapping expired or was flushed, a router restarted), the relay
// keeps the old address in the room and refuses the node's next auth request with result code
// 3; as the relay has no way for a node to leave, the room stays locked against it. A node that
// was admitted in this run and then gets result code 3 therefore empties the room with an auth
// request for its own eviction room (a room switch drops every node), sent from a second
// socket, and at once joins its room again from its usual one (whose address the switch left
// out of the table, so the relay takes it as a new node and switches back); the other node returns at its next auth request. A node that was never admitted
// in this run does not do this: the full room may belong to others, so it exits and says why.
class Session {
 public:
  Session(const ClientOptions& options, SessionRequests requests, int stop_fd, int input_fd,
          int output_fd);

  // Opens the sockets, joins, carries data; returns the exit status.
  int run();
  const Counters& counters() const { return counters_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Binds the bridge port and sizes the socket buffers; the exit status on failure.
  std::optional<int> open_bridge();
  // One auth request and its answer: sent again after each --timeout, up to --retries times.
  // Data datagrams that arrive meanwhile are held for delivery.
  struct Exchange {
    enum Outcome { kAnswered, kNoAnswer, kStopped, kFailed } outcome = kNoAnswer;
    AuthResponse answer;        // kAnswered
    int attempts = 0;           // kNoAnswer: how many requests went out
    bool port_refused = false;  // the system reported the relay's port unreachable
  };
  Exchange exchange(ClientSocket& socket, std::string_view request);
  Exchange::Outcome await_answer(ClientSocket& socket, Clock::time_point deadline, Exchange* ex);
  void say_no_answer(const Exchange& ex) const;

  // None once admitted; otherwise the exit status.
  std::optional<int> authenticate();
  int carry();
  // Each returns an exit status when the session is to end, none to go on.
  std::optional<int> on_relay_readable();
  std::optional<int> on_control(std::string_view datagram);
  std::optional<int> recover_room();
  std::optional<int> deliver_held();
  std::optional<int> on_stdin_readable();
  std::optional<int> on_local_readable();
  // Delivers one datagram from the other node: to standard output, or into the batch for the
  // local program, which flush_to_local sends.
  std::optional<int> deliver(std::string_view payload);
  std::optional<int> flush_to_local();
  // Whether a payload (`size` bytes on the wire) may travel as data; says why not.
  bool admit_outgoing(std::string_view payload, size_t size, std::string_view source);
  void flush_to_relay();
  // Sends what standard input gave, paced by --rate.
  void send_queue(Clock::time_point now);
  static Clock::time_point after(Clock::time_point now, std::chrono::milliseconds interval);
  Clock::time_point silence_deadline() const;
  void on_timers(Clock::time_point now);
  void send_reauth(Clock::time_point now);
  // The throttled messages' sums: those whose second is over, or all of them.
  void say_summed(bool all);
  void say_summary();

  const ClientOptions& options_;
  const SessionRequests requests_;
  const int stop_fd_;
  const int input_fd_;
  const int output_fd_;

  ClientSocket relay_;
  ClientSocket local_;                     // --bridge only
  std::optional<NodeAddr> local_program_;  // --deliver, or who last sent to the bridge port
  ReceiveBatch from_relay_{RELAY_DATAGRAM_MAX};
  ReceiveBatch from_local_{RELAY_DATAGRAM_MAX};
  SendBatch to_relay_;
  SendBatch to_local_;
  StdinFramer framer_;
  std::unique_ptr<char[]> stdin_buffer_;  // one for every read, made at the first
  std::vector<std::string> held_;  // data that arrived while the answer was awaited
  std::deque<std::string> queue_;  // datagrams from standard input not sent yet
  Clock::time_point next_send_;    // --rate: when the next one may go
  bool input_ended_ = false;
  Counters counters_;
  Clock::time_point next_keepalive_;  // a zero-length datagram, unless data went out meanwhile
  Clock::time_point next_reauth_;     // the auth request again
  Clock::time_point last_received_;   // anything from the relay
  bool silence_reported_ = false;     // the early auth request for this silence went out
  bool reauth_unanswered_ = false;    // an auth request is waiting for its answer
  bool warned_reauth_ = false;        // the missing answer has been reported
  MessageThrottle throttle_;
  bool receive_refused_ = false;       // a port-unreachable was reported
};

}  // namespace relay_client
