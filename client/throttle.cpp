/*
 * Keeps one slot per kind: allow speaks or counts, and next_due gives the earliest time a summary
 * falls due.
 */
#include "throttle.hpp"

#include <algorithm>

namespace relay_client {

bool MessageThrottle::allow(Noisy kind, Clock::time_point now) {
  Slot& slot = slots_[static_cast<size_t>(kind)];
  // While events wait, a new one is counted even after the period, until flush has summed them up.
  if (!slot.ever || (slot.waiting == 0 && now >= slot.said + kPeriod)) {
    slot.ever = true;
    slot.said = now;
    return true;
  }
  ++slot.waiting;
  return false;
}

Clock::time_point MessageThrottle::next_due() const {
  Clock::time_point due = Clock::time_point::max();
  for (const Slot& slot : slots_) {
    if (slot.waiting > 0) due = std::min(due, slot.said + kPeriod);
  }
  return due;
}

}  // namespace relay_client
