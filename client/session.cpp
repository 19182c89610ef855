#include "session.hpp"

#include <poll.h>

#include <cerrno>

#include "auth_messages.hpp"
#include "console.hpp"
#include "session_messages.hpp"
#include "wait.hpp"

namespace relay_client {

namespace {

// Data that arrives before the answer to the auth request (the answer was lost, and the other
// node already sends) is kept for delivery once admitted; beyond this much it is dropped.
constexpr size_t kHeldMax = 64;

}  // namespace

Session::Session(const ClientOptions& options, SessionRequests requests, int stop_fd,
                 int input_fd, int output_fd, const Clock& clock)
    : options_(options),
      requests_(std::move(requests)),
      stop_fd_(stop_fd),
      clock_(clock),
      timers_({.keepalive = options.keepalive, .reauth = options.reauth, .timeout = options.timeout}) {
  if (options.mode == Mode::kBridge) {
    carrier_ = std::make_unique<BridgeCarrier>(options, counters_, throttle_);
  } else {
    carrier_ = std::make_unique<StdioCarrier>(options, input_fd, output_fd, counters_);
  }
}

int Session::run() {
  if (Error err = ClientSocket::connect_to(options_.server, &relay_); !err.ok()) {
    say("cannot open a socket towards the relay: " + err.text());
    return kExitFailure;
  }
  if (std::optional<int> failed = carrier_->open(relay_)) return *failed;
  if (std::optional<int> not_joined = authenticate()) return *not_joined;
  const int status = carry();
  say_summed(clock_.now(), true);
  say(wording::summary(counters_));
  return status;
}

ExchangeRules Session::exchange_rules() const {
  return {.timeout = options_.timeout,
          .retries = options_.retries,
          .stop_fd = stop_fd_,
          .send_error_fails = false,
          .clock = &clock_};
}

ExchangeEvents Session::exchange_events() {
  return {
      .resend =
          [this](int attempt, int attempts) {
            say(wording::resend(options_.server, options_.timeout, attempt, attempts));
          },
      .other =
          [this](std::string_view datagram, const Error& why) {
            if (!why.ok()) {
              say(wording::not_an_answer(options_.server, why));
            } else if (!datagram.empty() && held_.size() < kHeldMax) {
              held_.emplace_back(datagram);  // an empty one is the other node's keepalive
            }
          },
  };
}

std::optional<int> Session::authenticate() {
  const Exchange ex = exchange(relay_, requests_.join, exchange_rules(), exchange_events());
  switch (ex.outcome) {
    case Exchange::kFailed:
      return kExitFailure;
    case Exchange::kStopped:
      say("stopped while waiting for the relay's answer");
      return kExitOk;
    case Exchange::kNoAnswer:
      say(wording::no_answer(options_.server, options_.timeout, ex));
      return kExitNoAnswer;
    case Exchange::kAnswered:
      break;
  }
  if (ex.answer.result != RELAY_RESULT_SUCCESS) {
    say(wording::result_head(ex.answer) + explain_result(ex.answer.result));
    return kExitRefused;
  }
  say(wording::admitted(ex.answer, options_.room, options_.id, options_.server));
  return std::nullopt;
}

int Session::carry() {
  say(carrier_->announcement());
  Clock::time_point now = clock_.now();
  if (std::optional<int> done = deliver_held(now)) return *done;

  timers_.start(now);
  for (;;) {
    if (carrier_->finished()) return kExitOk;
    pollfd fds[3] = {{stop_fd_, POLLIN, 0},
                     {relay_.fd(), POLLIN, 0},
                     {carrier_->input_fd(), POLLIN, 0}};
    const int r = poll_until(
        fds, 3, std::min({timers_.next_due(), carrier_->next_due(), throttle_.next_due()}),
        clock_);
    if (r < 0) {
      say(Error::from_errno("poll", errno).text());
      return kExitFailure;
    }
    if (ready(fds[0])) return kExitOk;
    now = clock_.now();
    on_timers(now);
    say_summed(now, false);
    carrier_->on_due(now, outbox_);
    if (ready(fds[1])) {
      if (std::optional<int> done = on_relay_readable(now)) return *done;
    }
    if (ready(fds[2])) {
      if (std::optional<int> done = carrier_->on_input(outbox_, now)) return *done;
    }
  }
}

void Session::on_timers(Clock::time_point now) {
  const LinkTimers::Due due = timers_.take_due(now);
  if (due.reauth != LinkTimers::Reauth::kNone) {
    if (due.first_unanswered) say(wording::unanswered());
    // Alone in the room so far, this node has no other node to miss: it asks without a word.
    if (due.reauth == LinkTimers::Reauth::kSilence && due.heard_before) {
      say(wording::silence(due.silent_for));
    }
    // Any other failure shows as a missing answer.
    note_unreachable(relay_.send(requests_.join), now);
  }
  if (due.keepalive) {
    // A zero-length datagram: data to the relay, so it is forwarded without a log line or an
    // answer, and it keeps every NAT mapping on the way open. The other client consumes it.
    note_unreachable(relay_.send(std::string_view()), now);
  }
}

void Session::note_unreachable(const Error& err, Clock::time_point now) {
  if (err.sys_errno() == ECONNREFUSED) timers_.on_unreachable(now);
}

std::optional<int> Session::on_relay_readable(Clock::time_point now) {
  if (Error err = relay_.receive_batch(&from_relay_); !err.ok()) {
    if (err.sys_errno() == ECONNREFUSED) {
      // The relay's port was unreachable for an earlier datagram: it may be restarting. An
      // auth request follows and joins again once it is back.
      if (!receive_refused_) say(wording::relay_unreachable(options_.server));
      receive_refused_ = true;
      timers_.on_unreachable(now);
      return std::nullopt;
    }
    say(err.text());
    return kExitFailure;
  }
  if (from_relay_.count() == 0) return std::nullopt;
  receive_refused_ = false;
  bool from_other_node = false;
  for (size_t i = 0; i < from_relay_.count(); ++i) {
    const std::string_view datagram = from_relay_.bytes(i);
    if (!datagram.empty() && datagram.front() == kControlMarker) {
      // Delivered in order: what came before the answer goes out before it is acted on.
      if (std::optional<int> done = carrier_->flush(now)) return *done;
      if (std::optional<int> done = on_control(datagram, now)) return *done;
      continue;
    }
    // Anything else comes from the other node, so the relay still holds both.
    from_other_node = true;
    // A zero-length datagram is the other node's keepalive: consumed here, never delivered.
    if (datagram.empty()) continue;
    if (std::optional<int> done = carrier_->deliver(datagram, now)) return *done;
  }
  if (from_other_node) timers_.on_heard(now);
  return carrier_->flush(now);
}

std::optional<int> Session::on_control(std::string_view datagram, Clock::time_point now) {
  // Answers to keepalives and to repeated auth requests: consumed here, never passed on.
  AuthResponse answer;
  if (Error err = parse_auth_response(datagram, &answer); !err.ok()) {
    say(wording::not_an_answer(options_.server, err));
    return std::nullopt;
  }
  if (answer.result == RELAY_RESULT_FULL) return recover(now);
  if (answer.result != RELAY_RESULT_SUCCESS) {
    say(wording::no_longer_admitted(answer));
    return kExitRefused;
  }
  if (timers_.on_answered(now)) say(wording::answers_again());
  return std::nullopt;
}

std::optional<int> Session::recover(Clock::time_point now) {
  Clock::time_point ended = now;
  const Recovery outcome = recover_room(relay_, options_, requests_, exchange_rules(),
                                        exchange_events(), now, &ended);
  timers_.on_recovery(ended);
  switch (outcome) {
    case Recovery::kFailed:
      return kExitFailure;
    case Recovery::kStopped:
      return kExitOk;
    case Recovery::kRefused:
      return kExitRefused;
    case Recovery::kRecovered:
    case Recovery::kRetryLater:
      break;
  }
  return deliver_held(ended);
}

std::optional<int> Session::deliver_held(Clock::time_point now) {
  std::vector<std::string> early;
  early.swap(held_);
  for (const std::string& payload : early) {
    if (std::optional<int> done = carrier_->deliver(payload, now)) return *done;
  }
  return carrier_->flush(now);  // before `early`, which the batch points into, goes
}

void Session::say_summed(Clock::time_point now, bool all) {
  throttle_.flush(now, all, [this](Noisy kind, uint64_t n) {
    say(wording::summed(kind, n, counters_));
  });
}

}  // namespace relay_client
