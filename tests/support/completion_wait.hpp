// Waiting for a CompletionCounter to reach zero, for tests: start-up itself waits through
// wait_stopped, joining each worker as it stops.
#pragma once

#include <vector>

#include "platform/completion_counter.hpp"

inline void wait_zero(CompletionCounter& counter) {
  std::vector<Thread::Id> stopped;
  while (counter.wait_stopped(&stopped)) {
  }
}
