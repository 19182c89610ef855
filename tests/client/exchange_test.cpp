// An exchange (joining, the probe and the recovery are each one) waits by the clock it is given:
// driven by a clock of the test's own, its attempts, deadlines and round trips are that clock's.
#include "exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "client_socket.hpp"
#include "harness.hpp"

namespace relay_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// Moves on by `step` each time it is read.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step.count()) {}
  int64_t now_ns() const override { return ticks_.fetch_add(1) * step_; }
  int64_t reads() const { return ticks_.load(); }

 private:
  const int64_t step_;
  mutable std::atomic<int64_t> ticks_{0};
};

ExchangeRules rules(milliseconds timeout, int retries, const Clock& clock) {
  return {.timeout = timeout,
          .retries = retries,
          .stop_fd = -1,
          .send_error_fails = false,
          .clock = &clock};
}

TEST(Exchange, WaitsByTheClockItIsGiven) {
  // A peer that never answers, and attempts of ten minutes each: by the real clock this
  // exchange would take half an hour. By a clock that moves ten minutes at each reading, every
  // deadline has passed as soon as it is set.
  e2e::UdpNode silent;
  ClientSocket socket;
  ASSERT_TRUE(
      ClientSocket::connect_to(NodeAddr::from_host(0x7F000001u, silent.port()), &socket).ok());
  const SteppingClock clock(minutes(10));
  const Exchange ex = exchange(socket, "\xFF", rules(minutes(10), 2, clock));
  EXPECT_EQ(ex.outcome, Exchange::kNoAnswer);
  EXPECT_EQ(ex.attempts, 3);
  // Each attempt read the clock at its send and at its end (and its wait in between).
  EXPECT_EQ(ex.ended, Clock::time_point(minutes(10) * (clock.reads() - 1)));
  int requests = 0;
  while (const std::optional<e2e::Datagram> got = silent.receive(e2e::kMustNotHappen)) {
    EXPECT_EQ(got->bytes, "\xFF");
    ++requests;
  }
  EXPECT_EQ(requests, 3);
}

TEST(Exchange, TheRoundTripIsTheClocks) {
  // A peer that answers at once; a clock that moves 7 ms at each reading.
  e2e::UdpNode peer;
  ClientSocket socket;
  ASSERT_TRUE(
      ClientSocket::connect_to(NodeAddr::from_host(0x7F000001u, peer.port()), &socket).ok());
  ASSERT_TRUE(socket.send("hello").ok());
  const std::optional<e2e::Datagram> first = peer.receive(e2e::kMustHappen);
  ASSERT_TRUE(first);
  // The answer waits in the socket before the exchange sends, so its wait ends at once.
  peer.send_to(first->from_port, e2e::kAuthSuccess);
  const SteppingClock clock(milliseconds(7));
  const Exchange ex = exchange(socket, "\xFF", rules(minutes(10), 0, clock));
  ASSERT_EQ(ex.outcome, Exchange::kAnswered);
  EXPECT_EQ(ex.answer.result, 0);
  // Read at the send, for the wait's deadline, and at the end: two steps from send to end.
  EXPECT_EQ(ex.round_trip, milliseconds(14));
  EXPECT_EQ(ex.ended, Clock::time_point(milliseconds(14)));
}

}  // namespace
}  // namespace relay_client
