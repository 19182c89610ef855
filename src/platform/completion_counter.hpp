// The count of started workers that have not yet signalled their stop.
//
// Start-up raises it before starting each worker and waits for zero; each worker lowers it once,
// as its last act. Each lowering also notes the thread that lowered it, so that start-up can
// join a worker that stopped early (a bind failure) at once, rather than at the end of the
// process: the join returns the thread's stack and memory maps to the system. Safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/thread.hpp"

class CompletionCounter {
 public:
  void raise();
  // Lowers the count and notes the calling thread as stopped. After this a worker touches
  // nothing shared any more, so a join of its thread returns as soon as the thread has ended.
  void lower();
  // Waits until some thread has lowered the count since the last call, or the count is zero.
  // Replaces `*stopped` with the threads that lowered it since the last call, and returns
  // false only when the count is zero and no thread was left to report.
  bool wait_stopped(std::vector<Thread::Id>* stopped);

  // The count now, for tests (tests/support/completion_wait.hpp): start-up goes by
  // wait_stopped alone.
  friend int64_t completion_count(const CompletionCounter& counter);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t count_ = 0;
  std::vector<Thread::Id> stopped_;
};
