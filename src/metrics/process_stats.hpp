// The process's own figures that an operator looks at first, read from /proc at scrape time.
#pragma once

#include <cstdint>

struct ProcessStats {
  double start_time_seconds = 0;  // since the Unix epoch
  double cpu_seconds = 0;         // user + system
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft open-file limit
  int64_t threads = 0;
};

// Fills what can be read; a figure that cannot be read stays 0 (returns false then).
bool read_process_stats(ProcessStats* out);
