// A joinable thread with a chosen stack size (std::thread cannot set one).
//
// Joined on destruction, so a Thread never outlives its owner's scope unnoticed.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/error.hpp"

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread whose stack is `stack_size` bytes (0: the system default).
  static Error start(std::function<void()> body, size_t stack_size, Thread* out);
  void join();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};
