#include "link_timers.hpp"

#include <algorithm>

namespace relay_client {

Clock::time_point LinkTimers::after(Clock::time_point now, Millis interval) {
  return interval.count() > 0 ? now + interval : Clock::time_point::max();
}

void LinkTimers::start(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
  next_reauth_ = after(now, settings_.reauth);
  last_heard_ = now;
  last_asked_ = now;
  gap_span_start_ = now;
}

void LinkTimers::on_data_sent(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
}

void LinkTimers::remember_gap(Clock::time_point now, Millis gap) {
  if (now - gap_span_start_ >= kGapMemory) {
    // A new span; the previous one is forgotten when it lies wholly more than a span back.
    gap_max_previous_ = now - gap_span_start_ >= 2 * kGapMemory ? Millis(0) : gap_max_current_;
    gap_max_current_ = Millis(0);
    gap_span_start_ = now;
  }
  gap_max_current_ = std::max(gap_max_current_, gap);
}

void LinkTimers::on_heard(Clock::time_point now) {
  // The first datagram after the start or after a silence ends no gap of the other node's
  // rhythm: it ends a wait for the other node, or an outage.
  if (heard_) remember_gap(now, std::chrono::duration_cast<Millis>(now - last_heard_));
  heard_ = true;
  heard_ever_ = true;
  last_heard_ = now;
  in_silence_ = false;
}

void LinkTimers::on_unreachable(Clock::time_point now) {
  if (settings_.reauth.count() == 0 || reauth_unanswered_ || unreachable_pending_) return;
  // Nothing listens at the relay's port now: ask once it may be back. While it is down a
  // request costs the relay nothing, and the retries follow as for any unanswered request.
  unreachable_pending_ = true;
  retry_at_ = now + settings_.timeout;
}

bool LinkTimers::on_answered(Clock::time_point now) {
  const bool was_warned = warned_unanswered_;
  last_asked_ = now;
  reauth_unanswered_ = false;
  warned_unanswered_ = false;
  unreachable_pending_ = false;
  retry_at_ = Clock::time_point::max();
  return was_warned;
}

void LinkTimers::on_recovery(Clock::time_point now) {
  last_asked_ = now;
  reauth_unanswered_ = false;
  unreachable_pending_ = false;
  retry_at_ = Clock::time_point::max();
}

LinkTimers::Millis LinkTimers::silence_limit() const {
  const Millis gap = heard_ && (gap_max_current_.count() > 0 || gap_max_previous_.count() > 0)
                         ? std::max(gap_max_current_, gap_max_previous_)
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
  if (!in_silence_) {
    // Without keepalives of its own this node knows no rhythm until it has heard the other node.
    if (!heard_ && settings_.keepalive.count() == 0) return Clock::time_point::max();
    Clock::time_point at = last_heard_ + silence_limit();
    if (last_silence_request_ != Clock::time_point::min()) {
      // The window holds back a silence that may be a pause, not one that outlasts the heartbeat.
      at = std::max(at, std::min(last_silence_request_ + kSilenceWindow, heartbeat_lost()));
    }
    return at;
  }
  // While a request waits for its answer, its retries stand for the repeats.
  if (waiting()) return Clock::time_point::max();
  const Clock::time_point lost = heartbeat_lost();
  if (lost == Clock::time_point::max()) return lost;
  return std::max(last_asked_ + repeat_wait_, lost);
}

void LinkTimers::reauth_sent(Clock::time_point now) {
  if (!reauth_unanswered_) retry_wait_ = settings_.timeout;
  reauth_unanswered_ = true;
  last_asked_ = now;
  retry_at_ = now + retry_wait_;
  retry_wait_ = std::min(retry_wait_ * 2, std::max(kRetryCap, settings_.timeout));
  next_reauth_ = after(now, settings_.reauth);
  next_keepalive_ = after(now, settings_.keepalive);
}

LinkTimers::Due LinkTimers::take_due(Clock::time_point now) {
  Due due;
  // While a request waits for its answer, its retries stand for every other reason to ask.
  const bool was_waiting = waiting();
  if (now >= silence_deadline()) {
    if (!in_silence_) {
      in_silence_ = true;
      heard_ = false;
      repeat_wait_ = kRepeatFirst;
      if (!was_waiting) {
        last_silence_request_ = now;
        due.reauth = Reauth::kSilence;
        due.silent_for = std::chrono::duration_cast<Millis>(now - last_heard_);
        due.heard_before = heard_ever_;
      }
    } else {
      // The wait doubles only when it, not the heartbeat's loss, set the time: the first two
      // requests after the loss are a second apart.
      if (last_asked_ + repeat_wait_ >= heartbeat_lost()) {
        repeat_wait_ = std::min(2 * repeat_wait_, std::max(settings_.reauth, kRepeatFirst));
      }
      due.reauth = Reauth::kSilenceLasts;
    }
  }
  if (due.reauth == Reauth::kNone && now >= retry_at_) {
    due.reauth = unreachable_pending_ ? Reauth::kUnreachable : Reauth::kRetry;
  } else if (due.reauth == Reauth::kNone && now >= next_reauth_) {
    if (was_waiting) {
      next_reauth_ = after(now, settings_.reauth);
    } else {
      due.reauth = Reauth::kInterval;
    }
  }
  if (due.reauth != Reauth::kNone) {
    unreachable_pending_ = false;
    if (reauth_unanswered_ && !warned_unanswered_) {
      due.first_unanswered = true;
      warned_unanswered_ = true;
    }
    reauth_sent(now);
  }
  if (now >= next_keepalive_) {
    due.keepalive = true;
    next_keepalive_ = after(now, settings_.keepalive);
  }
  return due;
}

Clock::time_point LinkTimers::next_due() const {
  return std::min({next_keepalive_, next_reauth_, retry_at_, silence_deadline()});
}

}  // namespace relay_client
