// One reason's count of a ServiceCounters, for tests: the metrics endpoint reads each array as
// a whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/service_counters.hpp"

inline uint64_t dropped_for(const ServiceCounters& c, DropReason why) {
  return c.dropped[static_cast<size_t>(why)].read();
}

inline uint64_t suppressed_for(const ServiceCounters& c, SuppressReason why) {
  return c.log_lines_suppressed[static_cast<size_t>(why)].read();
}
