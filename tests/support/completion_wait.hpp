// Reading and waiting for a CompletionCounter, for tests: start-up itself waits through
// wait_stopped, joining each worker as it stops.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/completion_counter.hpp"

// The count now (defined with the counter, which befriends it).
int64_t completion_count(const CompletionCounter& counter);

inline void wait_zero(CompletionCounter& counter) {
  std::vector<Thread::Id> stopped;
  while (counter.wait_stopped(&stopped)) {
  }
}
