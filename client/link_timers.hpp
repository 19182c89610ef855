// When an admitted node sends something other than data: a zero-length keepalive, and its
// auth request again. Plain state with time passed in, so that tests drive it with their own
// clock (as the message throttle is driven); the session acts on what it says is due.
// Belongs to the session's thread.
//
// A relay that restarts has forgotten every node, drops their datagrams as coming from unknown
// senders and answers none of them; a node learns of it only from silence, from the system
// reporting the relay's port unreachable, or by asking (an auth request, which costs the relay
// one log line). A partner that recovers from a rebinding (rebinding.hpp) empties the room the
// same way, and only after this node has perhaps already asked once. The rules are written
// once, in kRules below: relay-client --help prints them, and the guide and relay-client(1)
// point to it. The constants they name are LinkTimers' own.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "clock.hpp"

namespace relay_client {

inline constexpr std::string_view kRules =
    R"(Once admitted, a node sends two things besides data:
- Keepalive: a zero-length datagram when nothing has gone to the relay for --keepalive. It
  keeps NAT mappings open, costs the relay no log line, and the other client consumes it: it
  is the other node's heartbeat, heard at least every --keepalive while the relay holds both.
- The auth request, every --reauth; it also detects a rebinding (the answer is then result 3).
  It goes out early on four occasions:
- Silence: the other node is silent for 2 x its longest gap of the last half minute or more,
  + 1 s (before anything is heard from it: 2 x --keepalive + 1 s). At most once in 30 s while
  a keepalive of the other node could still end the silence, so that pauses in a busy flow
  cost the relay at most one line each half minute. "Nothing from the other node" is said
  only once it has been heard.
- A silence that lasts 2 x --keepalive + 1 s: the other node's heartbeat has failed twice, so
  the relay has lost one of the two nodes. Again 1 s later, and while the silence lasts each
  time twice as long after the one before (2 s, 4 s ... up to --reauth), so that this node
  rejoins soon after a partner's recovery has emptied the room, whichever of the two asked
  first; anything heard from the other node ends the silence. Without keepalives there is
  no heartbeat to miss, and a silence costs one request.
- Unreachable: the system reported the relay's port unreachable (it is restarting): after
  --timeout, while nothing listens costing the relay nothing.
- Unanswered: a request with no answer after --timeout goes out again after 2, 4, ... times
  --timeout, at most 30 s apart, until one is answered; these retries stand for every other
  reason to ask while they last, and rejoin a relay that is back at the first answer.
Each request that reaches the relay costs it one log line: 60 per pair an hour in steady
state, 36 an hour for a node alone in its room. At the defaults a pair carries data both ways
again within about 10 s of one side's rebinding. A shorter --reauth rejoins faster where
silence tells nothing (alone in the room, or --keepalive 0); a longer one keeps the log
quieter.
)";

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
  // Two facts make the state, each an explicit enum; kTransitions below is the one table of how
  // events move them. What is timed (when each request, keepalive or silence is due) is kept
  // beside them and set by the handlers.
  //
  // What this node knows of the other node.
  enum class Hearing {
    kNotYet,   // nothing heard since the start
    kHearing,  // heard, and its rhythm is being learnt
    kSilent,   // silent beyond the limit: the silence's first request is behind
  };
  // Where this node's asking stands.
  enum class Asking {
    kSettled,      // nothing waits: the last request was answered, or a recovery ended
    kUnreachable,  // the relay's port was reported unreachable: a request is due at retry_at_
    kUnanswered,   // a request waits for its answer; retried at retry_at_
  };
  enum class Event { kHeard, kSilence, kUnreachable, kRequestSent, kAnswered, kRecovered };
  struct Transition {
    Event event;
    Hearing hearing[3];  // the next Hearing, for each Hearing now
    Asking asking[3];    // the next Asking, for each Asking now
  };
  static constexpr Hearing kNotYet = Hearing::kNotYet, kHearing = Hearing::kHearing,
                           kSilent = Hearing::kSilent;
  static constexpr Asking kSettled = Asking::kSettled, kUnreachable = Asking::kUnreachable,
                          kUnanswered = Asking::kUnanswered;
  static constexpr Transition kTransitions[] = {
      //                   from kNotYet, kHearing, kSilent    from kSettled, kUnreachable, kUnanswered
      {Event::kHeard,       {kHearing, kHearing, kHearing}, {kSettled, kUnreachable, kUnanswered}},
      {Event::kSilence,     {kSilent, kSilent, kSilent},    {kSettled, kUnreachable, kUnanswered}},
      {Event::kUnreachable, {kNotYet, kHearing, kSilent},   {kUnreachable, kUnreachable, kUnanswered}},
      {Event::kRequestSent, {kNotYet, kHearing, kSilent},   {kUnanswered, kUnanswered, kUnanswered}},
      {Event::kAnswered,    {kNotYet, kHearing, kSilent},   {kSettled, kSettled, kSettled}},
      {Event::kRecovered,   {kNotYet, kHearing, kSilent},   {kSettled, kSettled, kSettled}},
  };
  void step(Event event);

  // The longest gap between two datagrams of the other node, in the current and the previous
  // span of kGapMemory.
  struct GapMemory {
    Clock::time_point span_start{};
    Millis current{0};
    Millis previous{0};
    void remember(Clock::time_point now, Millis gap);
    Millis longest() const { return std::max(current, previous); }
  };

  static Clock::time_point after(Clock::time_point now, Millis interval);
  bool waiting() const { return asking_ != Asking::kSettled; }
  // When the other node's heartbeat has failed twice; time_point::max() without keepalives.
  Clock::time_point heartbeat_lost() const;
  Clock::time_point silence_deadline() const;
  // The request a silence makes due at `now` (kNone while another request waits, which stands
  // for it), and the silence's part of `due`.
  Reauth on_silence(Clock::time_point now, Due* due);
  // Otherwise: a retry of a waiting request, or the --reauth interval.
  Reauth retry_or_interval(Clock::time_point now);
  void request_sent(Clock::time_point now);

  Settings settings_;
  Hearing hearing_ = Hearing::kNotYet;
  Asking asking_ = Asking::kSettled;
  bool said_unanswered_ = false;  // a missing answer has been said, and no answer came since
  bool heard_ever_ = false;       // the other node was heard in this run
  Clock::time_point next_keepalive_ = Clock::time_point::max();
  Clock::time_point next_reauth_ = Clock::time_point::max();
  Clock::time_point retry_at_{};    // while not kSettled: the request is due again
  Millis retry_wait_{0};            // kUnanswered: from the last request to its retry
  Clock::time_point last_heard_{};  // or the start
  Clock::time_point last_asked_{};  // the last auth request, its answer, or a recovery
  Millis repeat_wait_{0};           // kSilent: from last_asked_ to the next request
  std::optional<Clock::time_point> last_silence_request_;  // a silence's first, once there was one
  GapMemory gaps_;
};

}  // namespace relay_client
