// Preloaded (LD_PRELOAD) into an AddressSanitizer build of relay-server by leak_check_test.cpp:
// a leak check when SIGTERM ends the server. The server keeps SIGTERM's default action, which
// ends the process without LeakSanitizer's check at exit; this shim, built into sanitizer builds
// only, takes the signal first: SIGTERM is blocked before main (so in every thread the server
// starts) and a thread of the shim's own waits for it, runs the check, and then lets the signal
// end the process with its default action. A leak ends it with LeakSanitizer's report and the
// sanitizer's failure exit status instead. With RELAY_TEST_LEAK_ON_PURPOSE set, one block is leaked at load, so that a
// test can see the check find it.
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

sigset_t sigterm_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

void* check_at_sigterm(void*) {
  const sigset_t term = sigterm_only();
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  __lsan_do_leak_check();  // on a leak: the report, and the sanitizer's failure exit status
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  raise(SIGTERM);  // to this thread, which alone takes it now: the default action ends all
  return nullptr;
}

__attribute__((noinline)) void leak_one_block() {
  void* p = std::malloc(4096);
  std::memset(p, 0x5a, 4096);
}

__attribute__((constructor)) void install() {
  if (std::getenv("RELAY_TEST_LEAK_ON_PURPOSE") != nullptr) leak_one_block();
  const sigset_t term = sigterm_only();
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, check_at_sigterm, nullptr) == 0) {
    pthread_detach(watcher);
  } else {
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);  // no check, but SIGTERM as without the shim
  }
}

}  // namespace
