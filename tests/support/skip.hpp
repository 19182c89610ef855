// The one way a test skips: a check that cannot run on this machine says so in a line that
// starts with "SKIPPED:", which `make test` shows after the run and CI fails on (a skip there
// is never a pass). Stream the reason after it:
//   if (!can_run) RELAY_SKIP() << "needs a TUN device";
// Scripts use tests/support/skip.sh.
#pragma once

#include <gtest/gtest.h>

#define RELAY_SKIP() GTEST_SKIP() << "SKIPPED: "
