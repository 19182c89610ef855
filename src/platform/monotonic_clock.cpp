/*
 * Serves the monotonic clock interface from std::chrono::steady_clock through one shared,
 * stateless object.
 */
#include "platform/monotonic_clock.hpp"

const MonotonicClock& steady_clock_source() {
  class Steady final : public MonotonicClock {
   public:
    int64_t now_ns() const override {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
  };
  // Static, so the returned reference outlives the call; concurrent first calls still construct it
  // once.
  static const Steady clock;
  return clock;
}
