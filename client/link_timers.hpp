// When an admitted node sends something other than data: a zero-length keepalive, and its
// auth request again. Plain state with time passed in, so that tests drive it with their own
// clock (as the message throttle is driven); the session acts on what it says is due.
// Belongs to the session's thread.
//
// The rules:
// - Keepalive: a zero-length datagram when nothing has gone to the relay for --keepalive. It
//   keeps NAT mappings open and costs the relay no log line.
// - Re-auth: the auth request every --reauth. It rejoins after a relay restart or an eviction
//   and detects a rebinding; each one costs the relay one log line.
// - Silence: once 2 x --keepalive + 1 s pass without anything from the other node (which sends
//   at least a keepalive every interval), the auth request goes out at once, once per silence.
#pragma once

#include <chrono>

namespace relay_client {

class LinkTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  struct Settings {
    Millis keepalive{25000};  // 0 disables keepalives
    Millis reauth{120000};    // 0 disables every auth request after the first
  };

  // Why an auth request is due.
  enum class Reauth { kNone, kInterval, kSilence };

  struct Due {
    bool keepalive = false;
    Reauth reauth = Reauth::kNone;
    // With an auth request: the one before it got no answer, said for the first time.
    bool first_unanswered = false;
    Millis silent_for{0};  // kSilence: since the other node was last heard
  };

  explicit LinkTimers(Settings settings) : settings_(settings) {}

  // Admitted at `now`: every interval starts.
  void start(Clock::time_point now);
  // Data went to the relay: it keeps the mappings open as a keepalive would.
  void on_data_sent(Clock::time_point now);
  // Anything came from the other node: the relay still holds both.
  void on_heard(Clock::time_point now);
  // The relay answered an auth request with success. True when a missing answer had been
  // said, so that the session can say that the relay answers again.
  bool on_answered();
  // An auth request went out for another reason (a recovery): nothing waits for an answer.
  void on_recovery();

  // What is to be sent at `now`; the intervals it names start again from `now`.
  Due take_due(Clock::time_point now);
  // When take_due has something next; time_point::max() when nothing ever will.
  Clock::time_point next_due() const;

 private:
  static Clock::time_point after(Clock::time_point now, Millis interval);
  Clock::time_point silence_deadline() const;
  void reauth_sent(Clock::time_point now);

  Settings settings_;
  Clock::time_point next_keepalive_ = Clock::time_point::max();
  Clock::time_point next_reauth_ = Clock::time_point::max();
  Clock::time_point last_heard_{};
  bool silence_reported_ = false;   // the early auth request for this silence went out
  bool reauth_unanswered_ = false;  // an auth request waits for its answer
  bool warned_unanswered_ = false;  // the missing answer has been said
};

}  // namespace relay_client
