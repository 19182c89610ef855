/*
 * Lowers the process's soft limit on open files, then checks that raise_open_file_limit brings it
 * up to the hard limit on two calls in a row.
 */
#include "platform/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

rlimit open_file_limit() {
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  return lim;
}

TEST(Limits, OpenFileSoftLimitRisesToTheHardLimitAndStaysThere) {
  const rlimit before = open_file_limit();
  rlimit low = before;
  // A soft limit above the hard one would make setrlimit fail, hence the min.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Twice: the second call finds nothing to do and must not fail either.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(raise_open_file_limit().ok());
    const rlimit after = open_file_limit();
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit is left as it is";
  }
}

}  // namespace
