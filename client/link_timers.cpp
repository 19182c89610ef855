#include "link_timers.hpp"

#include <algorithm>

namespace relay_client {

void LinkTimers::step(Event event) {
  for (const Transition& t : kTransitions) {
    if (t.event != event) continue;
    hearing_ = t.hearing[static_cast<size_t>(hearing_)];
    asking_ = t.asking[static_cast<size_t>(asking_)];
    return;
  }
}

Clock::time_point LinkTimers::after(Clock::time_point now, Millis interval) {
  return interval.count() > 0 ? now + interval : Clock::time_point::max();
}

void LinkTimers::GapMemory::remember(Clock::time_point now, Millis gap) {
  if (now - span_start >= kGapMemory) {
    // A new span; the previous one is forgotten when it lies wholly more than a span back.
    previous = now - span_start >= 2 * kGapMemory ? Millis(0) : current;
    current = Millis(0);
    span_start = now;
  }
  current = std::max(current, gap);
}

void LinkTimers::start(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
  next_reauth_ = after(now, settings_.reauth);
  last_heard_ = now;
  last_asked_ = now;
  gaps_.span_start = now;
}

void LinkTimers::on_data_sent(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
}

void LinkTimers::on_heard(Clock::time_point now) {
  // The first datagram after the start or after a silence ends no gap of the other node's
  // rhythm: it ends a wait for the other node, or an outage.
  if (hearing_ == Hearing::kHearing) {
    gaps_.remember(now, std::chrono::duration_cast<Millis>(now - last_heard_));
  }
  step(Event::kHeard);
  heard_ever_ = true;
  last_heard_ = now;
}

void LinkTimers::on_unreachable(Clock::time_point now) {
  if (settings_.reauth.count() == 0 || waiting()) return;
  // Nothing listens at the relay's port now: ask once it may be back. While it is down a
  // request costs the relay nothing, and the retries follow as for any unanswered request.
  step(Event::kUnreachable);
  retry_at_ = now + settings_.timeout;
}

bool LinkTimers::on_answered(Clock::time_point now) {
  const bool was_said = said_unanswered_;
  step(Event::kAnswered);
  said_unanswered_ = false;
  last_asked_ = now;
  return was_said;
}

void LinkTimers::on_recovery(Clock::time_point now) {
  step(Event::kRecovered);
  last_asked_ = now;
}

LinkTimers::Millis LinkTimers::silence_limit() const {
  const Millis gap = hearing_ == Hearing::kHearing && gaps_.longest().count() > 0
                         ? gaps_.longest()
                         : settings_.keepalive;
  // Two of the other node's longest recent gaps and a second of slack: a lost datagram or a
  // slow wake-up does not count as silence, and a steady flow is judged within a second.
  return 2 * gap + Millis(1000);
}

Clock::time_point LinkTimers::heartbeat_lost() const {
  if (settings_.keepalive.count() == 0) return Clock::time_point::max();
  return last_heard_ + 2 * settings_.keepalive + Millis(1000);
}

Clock::time_point LinkTimers::silence_deadline() const {
  if (settings_.reauth.count() == 0) return Clock::time_point::max();
  switch (hearing_) {
    case Hearing::kNotYet:
      // Without keepalives of its own this node knows no rhythm until it has heard the other.
      if (settings_.keepalive.count() == 0) return Clock::time_point::max();
      [[fallthrough]];
    case Hearing::kHearing: {
      Clock::time_point at = last_heard_ + silence_limit();
      if (last_silence_request_) {
        // The window holds back a silence that may be a pause, not one that outlasts the
        // heartbeat.
        at = std::max(at, std::min(*last_silence_request_ + kSilenceWindow, heartbeat_lost()));
      }
      return at;
    }
    case Hearing::kSilent:
      break;
  }
  // While a request waits for its answer, its retries stand for the repeats.
  const Clock::time_point lost = heartbeat_lost();
  if (waiting() || lost == Clock::time_point::max()) return Clock::time_point::max();
  return std::max(last_asked_ + repeat_wait_, lost);
}

LinkTimers::Reauth LinkTimers::on_silence(Clock::time_point now, Due* due) {
  if (hearing_ != Hearing::kSilent) {
    step(Event::kSilence);
    repeat_wait_ = kRepeatFirst;
    if (waiting()) return Reauth::kNone;
    last_silence_request_ = now;
    due->silent_for = std::chrono::duration_cast<Millis>(now - last_heard_);
    due->heard_before = heard_ever_;
    return Reauth::kSilence;
  }
  // The wait doubles only when it, not the heartbeat's loss, set the time: the first two
  // requests after the loss are a second apart.
  if (last_asked_ + repeat_wait_ >= heartbeat_lost()) {
    repeat_wait_ = std::min(2 * repeat_wait_, std::max(settings_.reauth, kRepeatFirst));
  }
  return Reauth::kSilenceLasts;
}

LinkTimers::Reauth LinkTimers::retry_or_interval(Clock::time_point now) {
  if (waiting() && now >= retry_at_) {
    return asking_ == Asking::kUnreachable ? Reauth::kUnreachable : Reauth::kRetry;
  }
  if (now < next_reauth_) return Reauth::kNone;
  // While a request waits for its answer, its retries stand for the interval's request.
  if (waiting()) {
    next_reauth_ = after(now, settings_.reauth);
    return Reauth::kNone;
  }
  return Reauth::kInterval;
}

void LinkTimers::request_sent(Clock::time_point now) {
  if (asking_ != Asking::kUnanswered) retry_wait_ = settings_.timeout;
  step(Event::kRequestSent);
  last_asked_ = now;
  retry_at_ = now + retry_wait_;
  retry_wait_ = std::min(retry_wait_ * 2, std::max(kRetryCap, settings_.timeout));
  next_reauth_ = after(now, settings_.reauth);
  next_keepalive_ = after(now, settings_.keepalive);
}

LinkTimers::Due LinkTimers::take_due(Clock::time_point now) {
  Due due;
  if (now >= silence_deadline()) due.reauth = on_silence(now, &due);
  if (due.reauth == Reauth::kNone) due.reauth = retry_or_interval(now);
  if (due.reauth != Reauth::kNone) {
    due.first_unanswered = asking_ == Asking::kUnanswered && !said_unanswered_;
    if (due.first_unanswered) said_unanswered_ = true;
    request_sent(now);
  }
  if (now >= next_keepalive_) {
    due.keepalive = true;
    next_keepalive_ = after(now, settings_.keepalive);
  }
  return due;
}

Clock::time_point LinkTimers::next_due() const {
  return std::min({next_keepalive_, next_reauth_,
                   waiting() ? retry_at_ : Clock::time_point::max(), silence_deadline()});
}

}  // namespace relay_client
