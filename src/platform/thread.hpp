// A joinable thread with a chosen stack size (std::thread cannot set one).
//
// Joined on destruction, so a Thread never outlives its owner's scope unnoticed.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/error.hpp"

class Thread {
 public:
  using Id = unsigned long;  // pthread_t

  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread whose stack is `stack_size` bytes (0: the system default).
  static Error start(std::function<void()> body, size_t stack_size, Thread* out);
  void join();

  // The thread's id (0 for a Thread that runs nothing), and the calling thread's.
  Id id() const { return handle_; }
  static Id current();

 private:
  Id handle_ = 0;
  bool joinable_ = false;
};
