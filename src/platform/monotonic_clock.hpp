// The project's one clock: monotonic, so that a change of the wall clock moves no timer, and
// passed in to everything that reads the time, so that tests drive it with time of their own.
// The relay's workers read nanoseconds (now_ns); relay-client's loops read a time point (now),
// whose arithmetic is std::chrono's. Both are the same time.
#pragma once

#include <chrono>
#include <cstdint>

class MonotonicClock {
 public:
  // steady_clock's time points, for code that computes with std::chrono; a clock of a test
  // counts from the same epoch, so time_point{} is its zero.
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  virtual int64_t now_ns() const = 0;
  time_point now() const { return time_point(std::chrono::nanoseconds(now_ns())); }
};

// std::chrono::steady_clock.
const MonotonicClock& steady_clock_source();
