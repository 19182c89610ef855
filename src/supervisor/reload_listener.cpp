/*
 * Waits on one thread for SIGHUP, folder events and a stop request, each turned into a descriptor
 * that poll can watch, so a reload runs as an ordinary call and not inside a signal handler. The
 * descriptors are opened before the thread starts and closed after it is joined, so the loop uses
 * them without a lock.
 */
#include "supervisor/reload_listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kVolumeLink = "..data";

sigset_t reload_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

Error block_reload_signal() {
  const sigset_t set = reload_signals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Error::from_errno("pthread_sigmask", err);
  }
  return Error();
}

Error ReloadListener::start(const std::string& path, bool watch, std::function<void()> reload,
                            std::unique_ptr<ReloadListener>* out) {
  std::unique_ptr<ReloadListener> l(new ReloadListener());
  l->reload_ = std::move(reload);
  const sigset_t set = reload_signals();
  l->signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (l->signal_fd_ < 0) return Error::from_errno("signalfd", errno);
  l->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->stop_fd_ < 0) return Error::from_errno("eventfd", errno);
  if (watch) {
    const size_t slash = path.rfind('/');
    // "/etc/relay/a.json" gives folder "/etc/relay" and name "a.json"; "/a.json" gives "/", and a
    // bare "a.json" gives ".".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    l->name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    l->watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (l->watch_fd_ < 0) return Error::from_errno("inotify_init1", errno);
    if (::inotify_add_watch(l->watch_fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      return Error::from_errno("inotify_add_watch " + folder, errno);
    }
  }
  // The thread keeps this plain pointer; moving the unique_ptr into `out` leaves the object at the
  // same address.
  ReloadListener* raw = l.get();
  if (Error err = Thread::start([raw] { raw->run(); }, 0, &l->thread_); !err.ok()) return err;
  *out = std::move(l);
  return Error();
}

ReloadListener::~ReloadListener() {
  // An id of 0 means start() failed before a thread ran, so only the descriptors opened so far
  // need closing.
  if (thread_.id() != 0) {
    const uint64_t one = 1;
    static_cast<void>(::write(stop_fd_, &one, sizeof(one)));
    thread_.join();
  }
  close_fd(&signal_fd_);
  close_fd(&watch_fd_);
  close_fd(&stop_fd_);
}

void ReloadListener::run() {
  for (;;) {
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
    const nfds_t n = watch_fd_ >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a reload that became due in the same wake-up.
    if (fds[0].revents != 0) return;
    bool due = false;
    if (fds[1].revents != 0) {
      // Every SIGHUP waiting is one reload: the kernel keeps at most one pending anyway.
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        due = true;
      }
    }
    if (n == 3 && fds[2].revents != 0 && config_changed()) due = true;
    // Events that arrive during this call stay queued in their descriptors, and the next poll
    // returns at once for them.
    if (due) reload_();
  }
}

bool ReloadListener::config_changed() {
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(watch_fd_, buf, sizeof(buf));
    if (got <= 0) return changed;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at < got;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof(ev));
      const char* name = buf + at + sizeof(inotify_event);
      if (ev.len > 0 && (name_ == name || std::strcmp(name, kVolumeLink) == 0)) changed = true;
      // The queue overflowed and events were lost, perhaps the file's own, so this counts as a
      // change.
      if ((ev.mask & IN_Q_OVERFLOW) != 0) changed = true;
      // Records vary in length: a 16-byte header with ev.len 16 moves `at` by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}
