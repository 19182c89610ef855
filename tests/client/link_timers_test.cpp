#include "link_timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace relay_client {
namespace {

using Clock = LinkTimers::Clock;
using Millis = std::chrono::milliseconds;

// Something that happens to the node: 'h' it hears the other node, 'd' it sends data,
// 'a' the relay answers its auth request, 'u' the system reports the relay's port unreachable;
// at `from` and then every `every` ms before `to` (once when `every` is 0).
struct Event {
  char what;
  int from;
  int to = 0;
  int every = 0;
};

// Drives the timers with a clock of their own through `events` until `until` ms, and lists
// what they had sent: "S@t" an auth request for a silence, "U@t" for an unreachable port,
// "R@t" a retry of an unanswered one, "I@t" the --reauth interval, "!" before one that follows
// an unanswered request for the first time; "K@t" keepalives when `keepalives`.
std::string drive(LinkTimers::Settings settings, const std::vector<Event>& events, int until,
                  bool keepalives = false) {
  const Clock::time_point t0{};
  std::multiset<std::pair<int, char>> pending;
  for (const Event& e : events) {
    for (int t = e.from; t == e.from || (e.every > 0 && t < e.to); t += std::max(e.every, 1)) {
      pending.insert({t, e.what});
      if (e.every == 0) break;
    }
  }
  LinkTimers timers(settings);
  timers.start(t0);
  std::string said;
  for (int steps = 0; steps < 100000; ++steps) {
    const int event_at = pending.empty() ? until + 1 : pending.begin()->first;
    const Clock::time_point due = timers.next_due();
    const int due_at = due == Clock::time_point::max()
                           ? until + 1
                           : static_cast<int>(std::chrono::ceil<Millis>(due - t0).count());
    const int at = std::min(event_at, due_at);
    if (at > until) break;
    const Clock::time_point now = t0 + Millis(at);
    while (!pending.empty() && pending.begin()->first == at) {
      switch (pending.begin()->second) {
        case 'h': timers.on_heard(now); break;
        case 'd': timers.on_data_sent(now); break;
        case 'a': static_cast<void>(timers.on_answered()); break;
        case 'u': timers.on_unreachable(now); break;
      }
      pending.erase(pending.begin());
    }
    if (timers.next_due() > now) continue;
    const LinkTimers::Due d = timers.take_due(now);
    const char* kinds[] = {"", "I", "S", "U", "R"};
    if (d.reauth != LinkTimers::Reauth::kNone) {
      said += (d.first_unanswered ? "!" : "") +
              std::string(kinds[static_cast<int>(d.reauth)]) + "@" + std::to_string(at) + " ";
    }
    if (d.keepalive && keepalives) said += "K@" + std::to_string(at) + " ";
  }
  return said;
}

constexpr LinkTimers::Settings kDefaults{.keepalive = Millis(2000),
                                         .reauth = Millis(120000),
                                         .timeout = Millis(1000)};

TEST(LinkTimers, WhenTheAuthRequestGoesOut) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    int until;
    std::string expected;
  };
  const Case cases[] = {
      // A pair that sends both ways every 20 ms; the relay restarts at 10 s and is back at
      // 13.5 s: the silence is noticed 2 x 20 ms + 1 s after the last datagram, the request
      // goes out again while unanswered, and nothing more once the relay answers.
      {"both send, the relay restarts",
       {{'h', 0, 10001, 20}, {'d', 0, 60000, 20}, {'a', 14100}},
       60000, "S@11040 !R@12040 R@14040 "},
      // The same pause with the relay up: the partner's keepalives come every 2 s. One request;
      // the next pause, judged by the 2 s gaps now remembered, costs none.
      {"a pause in a busy flow costs one request",
       {{'h', 0, 10001, 20}, {'a', 11050}, {'h', 12000, 20000, 2000},
        {'h', 20000, 30001, 20}, {'h', 32000, 60000, 2000}, {'d', 0, 60000, 20}},
       60000, "S@11040 "},
      // This node only sends; it hears the other node's keepalives every 2 s until 10 s.
      {"one sends: the other's keepalives are its heartbeat",
       {{'h', 0, 10001, 2000}, {'d', 0, 60000, 20}, {'a', 15500}},
       60000, "S@15000 "},
      // A partner with keepalives off pauses again soon after a silence: the second early
      // request waits until 30 s after the first.
      {"at most one early request in the window",
       {{'h', 0, 10001, 20}, {'a', 11050}, {'h', 11500, 20001, 20}, {'a', 41100},
        {'h', 45000, 60000, 20}, {'d', 0, 60000, 20}},
       60000, "S@11040 S@41040 "},
      // The port is reported unreachable: ask after --timeout, then while unanswered after 2,
      // 4, 8 ... s. The silence that follows adds no request of its own.
      {"unreachable port",
       {{'h', 0, 10001, 20}, {'d', 0, 60000, 20}, {'u', 10010}, {'u', 10500}, {'a', 25000}},
       60000, "U@11010 !R@12010 R@14010 R@18010 "},
      // Unanswered for long: the retries grow to 30 s apart and no further.
      {"the relay stays away",
       {{'h', 0, 10001, 20}, {'d', 0, 200000, 20}},
       200000, "S@11040 !R@12040 R@14040 R@18040 R@26040 R@42040 R@72040 R@102040 R@132040 "
               "R@162040 R@192040 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive(kDefaults, c.events, c.until), c.expected) << c.name;
  }
}

TEST(LinkTimers, AloneInTheRoomAsksOnceThenAtTheInterval) {
  EXPECT_EQ(drive(kDefaults, {{'a', 5100}, {'a', 125100}, {'a', 245100}}, 250000),
            "S@5000 I@125000 I@245000 ");
}

TEST(LinkTimers, KeepalivesFillTheGapsInData) {
  // Data until 5 s, then quiet: keepalives every 2 s after the last data; the request at the
  // silence restarts the interval, as it keeps the mappings open too.
  EXPECT_EQ(drive(kDefaults, {{'d', 0, 5001, 1000}, {'h', 0, 100000, 500}}, 12000, true),
            "K@7000 K@9000 K@11000 ");
  EXPECT_EQ(drive({.keepalive = Millis(0), .reauth = Millis(0), .timeout = Millis(1000)},
                  {{'h', 0, 1000, 100}, {'u', 5000}}, 300000, true),
            "")
      << "with both off, nothing but data goes out";
}

}  // namespace
}  // namespace relay_client
