// The log's time prefix on its own, for tests and benchmarks: the process's log formats it
// straight into each line's buffer instead.
#pragma once

#include <string>

// "YYYY/MM/DD HH:MM:SS " for the current local time, as the process's log writes it (defined
// with the log, platform/logger.cpp).
std::string log_time_prefix();
