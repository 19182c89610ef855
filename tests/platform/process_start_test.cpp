// What each program does first in main, each in a child process of its own: the test's own
// descriptors and signal dispositions stay as they were.
#include "platform/process_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Runs `body` in a forked child; its return value is the child's exit status (0 means it held).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool is_dev_null(int fd) {
  struct stat got {}, null {};
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

TEST(ProcessStart, ClosedStandardDescriptorsBecomeDevNullAndOpenOnesAreKept) {
  // Each row closes these of 0, 1, 2 first; the next descriptor opened must be above 2.
  const std::vector<std::vector<int>> rows = {{2}, {1, 2}, {0, 1, 2}, {0, 2}, {}};
  for (const std::vector<int>& closed : rows) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_EQ(in_child([&closed] {
                int kept[2];
                if (::pipe(kept) != 0) return 10;
                // A descriptor left open keeps what it was: here a pipe's end on each open one.
                for (int fd = 0; fd <= 2; ++fd) ::dup2(kept[1], fd);
                for (int fd : closed) ::close(fd);
                if (!keep_standard_descriptors().ok()) return 11;
                for (int fd = 0; fd <= 2; ++fd) {
                  const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                  if (is_dev_null(fd) != was_closed) return 20 + fd;
                }
                int next[2];
                if (::pipe(next) != 0 || next[0] <= 2) return 12;
                return 0;
              }),
              0);
  }
}

TEST(ProcessStart, AReaderThatWentAwayIsAFailedWriteNotTheEnd) {
  EXPECT_EQ(in_child([] {
              ignore_broken_pipes();
              int fds[2];
              if (::pipe(fds) != 0) return 10;
              ::close(fds[0]);
              if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) return 11;
              // No handler: the disposition is ignored, and SIGTERM keeps its default action.
              struct sigaction now {};
              ::sigaction(SIGPIPE, nullptr, &now);
              if (now.sa_handler != SIG_IGN) return 12;
              ::sigaction(SIGTERM, nullptr, &now);
              return now.sa_handler == SIG_DFL ? 0 : 13;
            }),
            0);
}

TEST(ProcessStart, NotDumpableAfterwards) {
  EXPECT_EQ(in_child([] {
              if (::prctl(PR_GET_DUMPABLE) != 1) return 10;  // a child of the test starts dumpable
              if (!forbid_core_dumps().ok()) return 11;
              return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 12;
            }),
            0);
}

}  // namespace
