// Messages that can repeat at the rate of datagrams (refusals, failed sends, drops) are said at
// most once a second per kind: the first one in full at once, the ones that follow within the
// second summed up in one line when the second is over. Without this a flood of refused
// datagrams would become a flood of lines on standard error.
//
// Plain state and time passed in, so that tests drive it with their own clock. Belongs to the
// session's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "clock.hpp"

namespace relay_client {

enum class Noisy { kRefusedMarker, kRefusedTooLong, kSendFailed, kUndeliverable, kDeliveryFailed };
inline constexpr size_t kNoisyKinds = 5;

class MessageThrottle {
 public:
  static constexpr std::chrono::seconds kPeriod{1};

  // An event of `kind` at `now`: true when its message is to be said now (nothing of this kind
  // was said within the last period); otherwise it is counted for the next summary.
  bool allow(Noisy kind, Clock::time_point now);

  // For each kind whose events wait and whose period is over at `now` (every kind with waiting
  // events when `all`), calls say(kind, count) and starts a new period.
  template <typename Say>
  void flush(Clock::time_point now, bool all, Say&& say) {
    for (size_t k = 0; k < kNoisyKinds; ++k) {
      Slot& slot = slots_[k];
      if (slot.waiting == 0 || (!all && now < slot.said + kPeriod)) continue;
      say(static_cast<Noisy>(k), slot.waiting);
      slot.waiting = 0;
      slot.said = now;
    }
  }

  // When the next summary is due; time_point::max() when nothing waits.
  Clock::time_point next_due() const;

 private:
  struct Slot {
    Clock::time_point said{};  // the last line of this kind
    bool ever = false;
    uint64_t waiting = 0;
  };
  std::array<Slot, kNoisyKinds> slots_{};
};

}  // namespace relay_client
