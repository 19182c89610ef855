#include "throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay_client {
namespace {

using std::chrono::milliseconds;

// A script of events and flushes at given times, and what is said at each step.
TEST(MessageThrottle, SaysOncePerSecondPerKindAndSumsTheRest) {
  struct Step {
    int at_ms;
    char what;  // 'm' / 't': a marker / too-long refusal; 'f': a flush; 'F': the final flush
    std::string expected;  // "said" for an event said at once, "" for a counted one; for
                           // flushes the summaries, as "KIND:COUNT " each
  };
  const Step steps[] = {
      {0, 'm', "said"},      {10, 'm', ""},   {20, 'm', ""},      {30, 't', "said"},
      {500, 'f', ""},        {999, 'f', ""},  {1000, 'f', "0:2 "}, {1000, 'm', ""},
      {1500, 'f', ""},       {2000, 'f', "0:1 "},
      // A quiet period: the next event is said at once again.
      {3500, 'm', "said"},   {3600, 't', "said"}, {3700, 't', ""}, {3800, 'F', "1:1 "},
      {3900, 'm', ""},       {4000, 'F', "0:1 "}, {4000, 'f', ""},
  };
  MessageThrottle throttle;
  const Clock::time_point t0{};
  for (const Step& s : steps) {
    const Clock::time_point now = t0 + milliseconds(s.at_ms);
    std::string got;
    if (s.what == 'f' || s.what == 'F') {
      throttle.flush(now, s.what == 'F', [&](Noisy kind, uint64_t count) {
        got += std::to_string(static_cast<int>(kind)) + ":" + std::to_string(count) + " ";
      });
    } else {
      const Noisy kind = s.what == 'm' ? Noisy::kRefusedMarker : Noisy::kRefusedTooLong;
      got = throttle.allow(kind, now) ? "said" : "";
    }
    EXPECT_EQ(got, s.expected) << "at " << s.at_ms << " ms, '" << s.what << "'";
  }
  EXPECT_EQ(throttle.next_due(), Clock::time_point::max());
  EXPECT_FALSE(throttle.allow(Noisy::kRefusedMarker, t0 + milliseconds(4100)));
  EXPECT_EQ(throttle.next_due(), t0 + milliseconds(5000));
}

}  // namespace
}  // namespace relay_client
