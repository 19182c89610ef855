// The count of started workers that have not yet signalled their stop.
//
// Start-up raises it before starting each worker and waits for zero; each worker lowers it once,
// as its last act. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CompletionCounter {
 public:
  void raise();
  void lower();
  void wait_zero();
  int64_t value() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};
