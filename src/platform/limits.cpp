/*
 * Reads the descriptor limit pair and writes it back with only the soft value changed, skipping
 * the write when both match.
 */
#include "platform/limits.hpp"

#include <errno.h>
#include <sys/resource.h>

Error raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_errno("getrlimit", errno);
  if (lim.rlim_cur == lim.rlim_max) return Error();
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_errno("setrlimit", errno);
  return Error();
}
