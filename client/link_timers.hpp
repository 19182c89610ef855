// When an admitted node sends something other than data: a zero-length keepalive, and its
// auth request again. Plain state with time passed in, so that tests drive it with their own
// clock (as the message throttle is driven); the session acts on what it says is due.
// Belongs to the session's thread.
//
// A relay that restarts has forgotten every node, drops their datagrams as coming from unknown
// senders and answers none of them; a node learns of it only from silence, from the system
// reporting the relay's port unreachable, or by asking (an auth request, which costs the relay
// one log line). A partner that recovers from a rebinding (rebinding.hpp) empties the room the
// same way, and only after this node has perhaps already asked once. The rules:
// - Keepalive: a zero-length datagram when nothing has gone to the relay for --keepalive. It
//   keeps NAT mappings open, costs the relay no log line, and is the other node's heartbeat:
//   while the relay holds both nodes, each hears the other at least every --keepalive.
// - Re-auth: the auth request every --reauth. It also detects a rebinding.
// - Silence: the other node is silent for much longer than its recent gaps: 2 x the longest
//   gap heard from it in the last half minute or more, + 1 s (before anything is heard from it:
//   2 x --keepalive + 1 s). The auth request goes out at once, and at most once per
//   kSilenceWindow for silences that a live partner's keepalive could still end, so that pauses
//   in a busy flow cost the relay at most one line each half minute.
// - A silence that lasts: once the silence is 2 x --keepalive + 1 s long, the other node's
//   heartbeat has failed twice, so the relay has lost one of the two nodes. The auth request
//   goes out then, 1 s later, and again while the silence lasts, each time twice as long after
//   the one before (2 s, 4 s ... up to --reauth), so that this node rejoins soon after a
//   partner's recovery has emptied the room, whichever of the two asked first; anything heard
//   from the other node ends the silence. Without keepalives there is no heartbeat to miss, and
//   a silence costs one request.
// - Unreachable: the system reported the relay's port unreachable (it is restarting): the auth
//   request goes out after --timeout, while nothing listens costing the relay nothing.
// - Unanswered: an auth request with no answer after --timeout goes out again, after 2, 4, ...
//   times --timeout, at most kRetryCap apart, until one is answered. While the relay is down
//   this costs it nothing; once it is back the first request rejoins. These retries stand for
//   every other reason to ask while they last.
#pragma once

#include <chrono>

#include "clock.hpp"

namespace relay_client {

class LinkTimers {
 public:
  using Millis = std::chrono::milliseconds;

  static constexpr Millis kSilenceWindow{30000};
  static constexpr Millis kGapMemory{30000};  // a gap is remembered this long, or twice as long
  static constexpr Millis kRetryCap{30000};
  static constexpr Millis kRepeatFirst{1000};  // a lasting silence: the first wait between requests

  struct Settings {
    Millis keepalive{2000};  // 0 disables keepalives
    Millis reauth{120000};   // 0 disables every auth request after the first
    Millis timeout{1000};    // the wait for an answer
  };

  // Why an auth request is due.
  enum class Reauth { kNone, kInterval, kSilence, kUnreachable, kRetry, kSilenceLasts };

  struct Due {
    bool keepalive = false;
    Reauth reauth = Reauth::kNone;
    // With an auth request: the one before it got no answer, said for the first time.
    bool first_unanswered = false;
    Millis silent_for{0};  // kSilence: since the other node was last heard
    bool heard_before = false;  // kSilence: the other node was heard in this run
  };

  explicit LinkTimers(Settings settings) : settings_(settings) {}

  // Admitted at `now`: every interval starts.
  void start(Clock::time_point now);
  // Data went to the relay: it keeps the mappings open as a keepalive would.
  void on_data_sent(Clock::time_point now);
  // Anything came from the other node: the relay still holds both.
  void on_heard(Clock::time_point now);
  // The system reported the relay's port unreachable.
  void on_unreachable(Clock::time_point now);
  // The relay answered an auth request with success. True when a missing answer had been
  // said, so that the session can say that the relay answers again.
  bool on_answered(Clock::time_point now);
  // A recovery (its own auth requests, answered or not) ended at `now`: nothing waits for an
  // answer.
  void on_recovery(Clock::time_point now);

  // What is to be sent at `now`; the intervals it names start again from `now`.
  Due take_due(Clock::time_point now);
  // When take_due has something next; time_point::max() when nothing ever will.
  Clock::time_point next_due() const;

  // The silence after which the auth request goes out early, as things stand.
  Millis silence_limit() const;

 private:
  static Clock::time_point after(Clock::time_point now, Millis interval);
  bool waiting() const { return reauth_unanswered_ || unreachable_pending_; }
  // When the other node's heartbeat has failed twice; time_point::max() without keepalives.
  Clock::time_point heartbeat_lost() const;
  Clock::time_point silence_deadline() const;
  void reauth_sent(Clock::time_point now);
  void remember_gap(Clock::time_point now, Millis gap);

  Settings settings_;
  Clock::time_point next_keepalive_ = Clock::time_point::max();
  Clock::time_point next_reauth_ = Clock::time_point::max();
  Clock::time_point retry_at_ = Clock::time_point::max();  // the unanswered request again
  Millis retry_wait_{0};                                    // before that retry
  Clock::time_point last_heard_{};
  bool heard_ = false;              // the other node was heard since the start or the silence
  bool heard_ever_ = false;         // the other node was heard since the start
  Clock::time_point last_silence_request_ = Clock::time_point::min();  // a silence's first
  bool in_silence_ = false;         // the silence began: its first request is behind
  Clock::time_point last_asked_{};  // the last auth request, its answer, or a recovery
  Millis repeat_wait_{0};           // a lasting silence: from last_asked_ to the next request
  bool reauth_unanswered_ = false;  // an auth request waits for its answer
  bool warned_unanswered_ = false;  // the missing answer has been said
  bool unreachable_pending_ = false;  // an auth request is due for an unreachable port
  // The longest gap between two datagrams of the other node, in the current and the previous
  // span of kGapMemory.
  Clock::time_point gap_span_start_{};
  Millis gap_max_current_{0};
  Millis gap_max_previous_{0};
};

}  // namespace relay_client
