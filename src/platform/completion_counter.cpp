#include "platform/completion_counter.hpp"

void CompletionCounter::raise() {
  std::lock_guard<std::mutex> hold(mu_);
  ++count_;
}

void CompletionCounter::lower() {
  std::lock_guard<std::mutex> hold(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void CompletionCounter::wait_zero() {
  std::unique_lock<std::mutex> hold(mu_);
  zero_.wait(hold, [this] { return count_ <= 0; });
}

int64_t CompletionCounter::value() const {
  std::lock_guard<std::mutex> hold(mu_);
  return count_;
}
