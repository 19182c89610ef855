#include "platform/completion_counter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "support/completion_wait.hpp"

namespace {

// The way start-up uses the counter: workers that lower it are handed over to be joined while
// others still run; the last lowering ends the wait.
TEST(CompletionCounter, HandsOverEachStoppedThreadOnceThenReportsZero) {
  CompletionCounter running;
  CompletionCounter release;  // holds the last worker until the first two have been joined
  release.raise();
  std::map<Thread::Id, Thread> workers;
  for (int i = 0; i < 3; ++i) {
    running.raise();
    Thread t;
    const bool last = i == 2;
    ASSERT_TRUE(Thread::start(
                    [&running, &release, last] {
                      if (last) wait_zero(release);
                      running.lower();
                    },
                    64 * 1024, &t)
                    .ok());
    const Thread::Id id = t.id();
    workers.emplace(id, std::move(t));
  }

  std::vector<Thread::Id> stopped;
  std::vector<Thread::Id> joined;
  bool released = false;
  while (running.wait_stopped(&stopped)) {
    for (Thread::Id id : stopped) {
      ASSERT_EQ(workers.count(id), 1u) << "handed over twice, or not a worker";
      workers.erase(id);  // joins
      joined.push_back(id);
    }
    if (joined.size() == 2 && !released) {
      EXPECT_EQ(completion_count(running), 1);
      released = true;
      release.lower();
    }
  }
  EXPECT_TRUE(released) << "the first two workers were handed over while the third still ran";
  EXPECT_EQ(joined.size(), 3u);
  EXPECT_TRUE(workers.empty());
  EXPECT_EQ(completion_count(running), 0);
  EXPECT_FALSE(running.wait_stopped(&stopped)) << "zero, with nothing left to hand over";
  EXPECT_TRUE(stopped.empty());
}

// Lowered to zero by another thread: the wait ends, and the count is zero.
TEST(CompletionCounter, WaitEndsWhenAnotherThreadLowersItToZero) {
  CompletionCounter running;
  running.raise();
  running.raise();
  std::thread t([&running] {
    running.lower();
    running.lower();
  });
  wait_zero(running);
  EXPECT_EQ(completion_count(running), 0);
  t.join();
}

}  // namespace
