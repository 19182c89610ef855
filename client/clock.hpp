// The client's one clock. Monotonic, so that a change of the wall clock moves no timer. Only the
// loops that wait read it: the session once per wake-up, an exchange around its waits. What they
// drive (the link timers, the message throttle, the carriers' pacing and messages) takes `now`
// from them, so that tests drive it with time of their own.
#pragma once

#include <chrono>

namespace relay_client {

using Clock = std::chrono::steady_clock;

}  // namespace relay_client
