// Joining: one auth request (or the probe's marker byte) and the relay's answer, sent again
// after each --timeout while no answer comes, up to --retries times. The session joins and
// recovers with it, the probe asks whether a relay answers with it.
//
// It waits on the socket and on the stop descriptor only, with a deadline for each attempt;
// everything that arrives and is no answer is handed to the caller, which decides whether to
// keep it (data that arrives before the answer), mention it, or pass it over.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "auth_messages.hpp"
#include "client_socket.hpp"
#include "clock.hpp"

namespace relay_client {

struct ExchangeRules {
  std::chrono::milliseconds timeout{1000};  // the wait for each answer
  int retries = 0;                          // sends after the first
  int stop_fd = -1;                         // readable when the client is to stop
  // A send that the system refuses for another reason than an unreachable port ends the
  // exchange as kFailed (the probe), or is said and waited out like a lost datagram (joining).
  bool send_error_fails = false;
  // The clock of the attempts' deadlines and of the round trip; always given.
  const Clock* clock;
};

struct Exchange {
  enum Outcome { kAnswered, kNoAnswer, kStopped, kFailed } outcome = kNoAnswer;
  AuthResponse answer;                       // kAnswered
  std::chrono::nanoseconds round_trip{};     // kAnswered: from the send of the answered attempt
  Clock::time_point ended{};                 // the answer came, or the last wait ran out
  int attempts = 0;                          // how many requests went out
  bool port_refused = false;                 // the system reported the relay's port unreachable
  // Datagrams from the relay's address that were no auth response, and why the last was none.
  int not_answers = 0;
  Error last_not_answer;
};

// What the caller hears during an exchange. Both may be empty.
struct ExchangeEvents {
  // Before attempt `attempt` (2 and up) of `attempts` goes out.
  std::function<void(int attempt, int attempts)> resend;
  // A datagram from the relay that is no auth response (`why` says why it is none; ok() for a
  // data datagram, which does not begin with the marker byte).
  std::function<void(std::string_view datagram, const Error& why)> other;
};

Exchange exchange(ClientSocket& socket, std::string_view request, const ExchangeRules& rules,
                  const ExchangeEvents& events = {});

}  // namespace relay_client
