// Bounded waits for the client's poll loops.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "clock.hpp"
#include "console.hpp"
#include "platform/error.hpp"

namespace relay_client {

// Waits until a descriptor in `fds` is ready or `deadline` by `clock` has passed (returns 0
// then); a deadline of time_point::max() waits without end. EINTR is retried.
inline int poll_until(pollfd* fds, nfds_t n, Clock::time_point deadline, const Clock& clock) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    }
    const int r = ::poll(fds, n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

inline bool ready(const pollfd& p) { return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0; }

enum class Readable { kReady, kTimedOut, kStopped, kFailed };

// Waits until `fd` can be read, `stop_fd` becomes readable (the client is to stop), or
// `deadline` by `clock` passes. A failed poll is said on standard error and gives kFailed.
inline Readable wait_readable(int fd, int stop_fd, Clock::time_point deadline,
                              const Clock& clock) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const int r = poll_until(fds, 2, deadline, clock);
  if (r < 0) {
    say(Error::from_errno("poll", errno).text());
    return Readable::kFailed;
  }
  if (r == 0) return Readable::kTimedOut;
  if (ready(fds[1])) return Readable::kStopped;
  return Readable::kReady;
}

}  // namespace relay_client
