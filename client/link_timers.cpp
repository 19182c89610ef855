#include "link_timers.hpp"

#include <algorithm>

namespace relay_client {

LinkTimers::Clock::time_point LinkTimers::after(Clock::time_point now, Millis interval) {
  return interval.count() > 0 ? now + interval : Clock::time_point::max();
}

void LinkTimers::start(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
  next_reauth_ = after(now, settings_.reauth);
  last_heard_ = now;
}

void LinkTimers::on_data_sent(Clock::time_point now) {
  next_keepalive_ = after(now, settings_.keepalive);
}

void LinkTimers::on_heard(Clock::time_point now) {
  last_heard_ = now;
  silence_reported_ = false;
}

bool LinkTimers::on_answered() {
  const bool was_warned = warned_unanswered_;
  reauth_unanswered_ = false;
  warned_unanswered_ = false;
  return was_warned;
}

void LinkTimers::on_recovery() { reauth_unanswered_ = false; }

LinkTimers::Clock::time_point LinkTimers::silence_deadline() const {
  if (settings_.reauth.count() == 0 || settings_.keepalive.count() == 0 || silence_reported_) {
    return Clock::time_point::max();
  }
  // The other node sends at least a keepalive every interval; two missed ones and a second of
  // slack mean that the relay no longer forwards to or from this node.
  return last_heard_ + 2 * settings_.keepalive + std::chrono::seconds(1);
}

void LinkTimers::reauth_sent(Clock::time_point now) {
  reauth_unanswered_ = true;
  next_reauth_ = after(now, settings_.reauth);
  next_keepalive_ = after(now, settings_.keepalive);
}

LinkTimers::Due LinkTimers::take_due(Clock::time_point now) {
  Due due;
  if (now >= silence_deadline()) {
    silence_reported_ = true;
    due.reauth = Reauth::kSilence;
    due.silent_for = std::chrono::duration_cast<Millis>(now - last_heard_);
  } else if (now >= next_reauth_) {
    due.reauth = Reauth::kInterval;
  }
  if (due.reauth != Reauth::kNone) {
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

LinkTimers::Clock::time_point LinkTimers::next_due() const {
  return std::min({next_keepalive_, next_reauth_, silence_deadline()});
}

}  // namespace relay_client
