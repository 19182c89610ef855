#include "exchange.hpp"

#include <cerrno>

#include "console.hpp"
#include "wait.hpp"

namespace relay_client {

namespace {

// Waits for an auth response until `deadline`. An unreachable port is noted and waited out: a
// relay that is starting has the whole attempt's time to come up.
Exchange::Outcome await_answer(ClientSocket& socket, Clock::time_point deadline,
                               const ExchangeRules& rules, const ExchangeEvents& events,
                               Exchange* ex) {
  for (;;) {
    switch (wait_readable(socket.fd(), rules.stop_fd, deadline, *rules.clock)) {
      case Readable::kFailed: return Exchange::kFailed;
      case Readable::kTimedOut: return Exchange::kNoAnswer;
      case Readable::kStopped: return Exchange::kStopped;
      case Readable::kReady: break;
    }
    std::string_view datagram;
    if (Error err = socket.receive(&datagram, nullptr); !err.ok()) {
      if (err.sys_errno() == ECONNREFUSED) {
        ex->port_refused = true;
        continue;
      }
      say(err.text());
      return Exchange::kFailed;
    }
    Error why = parse_auth_response(datagram, &ex->answer);
    if (why.ok()) return Exchange::kAnswered;
    // Data (the other node's, when the answer was lost) or a control datagram that no relay
    // sends: either way no answer, and a port where only such things come from is no relay's.
    const bool data = datagram.empty() || datagram.front() != kControlMarker;
    if (events.other) events.other(datagram, data ? Error() : why);
    ++ex->not_answers;
    ex->last_not_answer = std::move(why);
  }
}

}  // namespace

Exchange exchange(ClientSocket& socket, std::string_view request, const ExchangeRules& rules,
                  const ExchangeEvents& events) {
  Exchange out;
  const int attempts = rules.retries + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1 && events.resend) events.resend(attempt, attempts);
    out.attempts = attempt;
    const Clock::time_point sent = rules.clock->now();
    if (Error err = socket.send(request); !err.ok()) {
      if (err.sys_errno() == ECONNREFUSED) {
        out.port_refused = true;
      } else {
        say(err.text());
        if (rules.send_error_fails) {
          out.outcome = Exchange::kFailed;
          return out;
        }
      }
    }
    out.outcome = await_answer(socket, sent + rules.timeout, rules, events, &out);
    out.ended = rules.clock->now();
    if (out.outcome == Exchange::kAnswered) out.round_trip = out.ended - sent;
    if (out.outcome != Exchange::kNoAnswer) return out;
  }
  return out;
}

}  // namespace relay_client
