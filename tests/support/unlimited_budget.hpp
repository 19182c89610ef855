// A log budget that does not run out in practice, for fuzz targets and tests that check each
// line of the worker's log.
#pragma once

#include <cstdint>

#include "relay/log_budget.hpp"

// 1 TiB at once: every line is written.
inline constexpr BudgetRate kUnlimitedLogBudget{uint64_t{1} << 40, uint64_t{1} << 20};
