#include "platform/process_start.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

Error keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so the lowest free one is `fd` itself; dup2 covers
    // the case where it is not (another thread opening at the same moment).
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return Error::from_errno("open /dev/null", errno);
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int saved = errno;
      ::close(opened);
      if (moved < 0) return Error::from_errno("dup2", saved);
    }
  }
  return Error();
}

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  static_cast<void>(::sigaction(SIGPIPE, &ignore, nullptr));
}

Error forbid_core_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::from_errno("prctl", errno);
  return Error();
}
