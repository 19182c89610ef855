#include "platform/completion_counter.hpp"

void CompletionCounter::raise() {
  std::lock_guard<std::mutex> hold(mu_);
  ++count_;
  // Room for every lowering still to come, so that a worker's last act never allocates.
  const size_t needed = stopped_.size() + static_cast<size_t>(count_);
  if (stopped_.capacity() < needed) stopped_.reserve(2 * needed);
}

void CompletionCounter::lower() {
  std::lock_guard<std::mutex> hold(mu_);
  --count_;
  stopped_.push_back(Thread::current());
  changed_.notify_all();
}

bool CompletionCounter::wait_stopped(std::vector<Thread::Id>* stopped) {
  std::unique_lock<std::mutex> hold(mu_);
  changed_.wait(hold, [this] { return count_ <= 0 || !stopped_.empty(); });
  stopped->assign(stopped_.begin(), stopped_.end());
  stopped_.clear();  // keeps its capacity for the lowerings to come
  return !stopped->empty();
}

int64_t completion_count(const CompletionCounter& counter) {
  std::lock_guard<std::mutex> hold(counter.mu_);
  return counter.count_;
}
