#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  static_cast<void>(::sigaction(SIGPIPE, &action, nullptr));  // fails only for a bad signal
}

Error open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor: this one, since those below it are taken.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return Error::from_errno("open /dev/null", errno);
    if (got != fd) {  // only if a descriptor below was closed meanwhile by another thread
      static_cast<void>(::dup2(got, fd));
      ::close(got);
    }
  }
  return {};
}

Error make_non_dumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::from_errno("prctl PR_SET_DUMPABLE", errno);
  }
  return {};
}
