// One run of the client as a node of a relay service: joining (the auth request, sent again
// while no answer comes), then carrying data between the relay and a carrier (standard
// input/output, or a local UDP port) until the input ends, the client is told to stop, or the
// relay refuses it.
//
// The session keeps the poll loop and the relay's side; the jobs around it have files of their
// own: joining (exchange.hpp), when keepalives and auth requests go out (link_timers.hpp),
// rebinding recovery (rebinding.hpp), the carriers (carrier.hpp) and the wording of messages
// (session_messages.hpp).
//
// The session is driven by one thread; nothing in it is shared or locked. Its descriptors come
// from outside (standard input and output, and a descriptor that becomes readable when the
// client is to stop, a signalfd in the program), so that the same loop can be driven with pipes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carrier.hpp"
#include "client_options.hpp"
#include "client_socket.hpp"
#include "platform/datagram_batch.hpp"
#include "exchange.hpp"
#include "link_timers.hpp"
#include "rebinding.hpp"
#include "session_status.hpp"
#include "throttle.hpp"

namespace relay_client {

class Session {
 public:
  Session(const ClientOptions& options, SessionRequests requests, int stop_fd, int input_fd,
          int output_fd, const Clock& clock);

  // Opens the sockets, joins, carries data; returns the exit status.
  int run();
  const Counters& counters() const { return counters_; }

 private:
  // The rules and events of every exchange: resends are said, data that arrives before the
  // answer is held for delivery once admitted.
  ExchangeRules exchange_rules() const;
  ExchangeEvents exchange_events();
  // None once admitted; otherwise the exit status.
  std::optional<int> authenticate();
  // The poll loop. It reads the clock once per wake-up and passes that `now` to everything it
  // drives.
  int carry();
  // Each returns an exit status when the session is to end, none to go on.
  std::optional<int> on_relay_readable(Clock::time_point now);
  std::optional<int> on_control(std::string_view datagram, Clock::time_point now);
  std::optional<int> recover(Clock::time_point now);
  std::optional<int> deliver_held(Clock::time_point now);
  void on_timers(Clock::time_point now);
  // A send that the system refused because nothing listens at the relay's port.
  void note_unreachable(const Error& err, Clock::time_point now);
  // The throttled messages' sums: those whose second is over at `now`, or all of them.
  void say_summed(Clock::time_point now, bool all);

  const ClientOptions& options_;
  const SessionRequests requests_;
  const int stop_fd_;
  const Clock& clock_;

  Counters counters_;
  MessageThrottle throttle_;
  LinkTimers timers_;
  ClientSocket relay_;
  std::unique_ptr<Carrier> carrier_;
  RelayOutbox outbox_{relay_, counters_, throttle_, timers_};
  ReceiveBatch from_relay_{RELAY_DATAGRAM_MAX};
  std::vector<std::string> held_;  // data that arrived while an answer was awaited
  bool receive_refused_ = false;   // a port-unreachable was reported
};

}  // namespace relay_client
