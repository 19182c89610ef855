/*
 * Runs a callable on a pthread and gives its handle a single owner. joinable_ records whether a
 * join is still owed, which makes join repeatable; the destructor, move assignment and start call
 * it before a handle is dropped or replaced.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::~Thread() { join(); }

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Error Thread::start(std::function<void()> body, size_t stack_size, Thread* out) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Error::from_errno("pthread_attr_init", rc);
  if (stack_size != 0) {
    rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return Error::from_errno("pthread_attr_setstacksize", rc);
    }
  }
  // On the heap because start may return before the new thread reads it; run_body takes ownership
  // and frees it.
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t handle;
  rc = pthread_create(&handle, &attr, run_body, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    return Error::from_errno("pthread_create", rc);
  }
  // Blocks until a thread that out already held has finished; the new one may be running by then.
  out->join();
  out->handle_ = handle;
  out->joinable_ = true;
  return Error();
}

Thread::Id Thread::current() { return static_cast<Id>(pthread_self()); }

void Thread::join() {
  if (joinable_) {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
  }
}
