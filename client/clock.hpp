// The client's clock: the project's one clock (platform/monotonic_clock.hpp), passed in from
// main. Only the loops that wait read it: the session once per wake-up, an exchange around its
// waits. What they drive (the link timers, the message throttle, the carriers' pacing and
// messages) takes `now` from them, so that tests drive all of it with time of their own.
#pragma once

#include "platform/monotonic_clock.hpp"

namespace relay_client {

using Clock = MonotonicClock;

}  // namespace relay_client
