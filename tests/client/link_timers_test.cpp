#include "link_timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace relay_client {
namespace {

using Millis = std::chrono::milliseconds;

// Something that happens to the node: 'h' it hears the other node, 'd' it sends data,
// 'u' the system reports the relay's port unreachable, 'x' the relay is down (it answers no
// auth request sent from `from` to `to`), 'e' the other node's recovery empties this node out
// of the room (until this node's next auth request, the relay passes nothing of the other
// node's on); at `from` and then every `every` ms before `to` (once when `every` is 0).
struct Event {
  char what;
  int from;
  int to = 0;
  int every = 0;
};

// Drives the timers with a clock of their own through `events` until `until` ms, the relay
// answering each auth request at once unless it is down, and lists what they had sent:
// "S@t" an auth request for a silence, "s@t" again while the silence lasts, "U@t" for an
// unreachable port, "R@t" a retry of an unanswered one, "I@t" the --reauth interval, "!" before
// one that follows an unanswered request for the first time; "K@t" keepalives when `keepalives`.
std::string drive(LinkTimers::Settings settings, const std::vector<Event>& events, int until,
                  bool keepalives = false) {
  const Clock::time_point t0{};
  std::multiset<std::pair<int, char>> pending;
  std::vector<std::pair<int, int>> down;
  for (const Event& e : events) {
    if (e.what == 'x') {
      down.emplace_back(e.from, e.to);
      continue;
    }
    for (int t = e.from; t == e.from || (e.every > 0 && t < e.to); t += std::max(e.every, 1)) {
      pending.insert({t, e.what});
      if (e.every == 0) break;
    }
  }
  const auto relay_down = [&](int t) {
    return std::any_of(down.begin(), down.end(),
                       [t](const std::pair<int, int>& d) { return t >= d.first && t < d.second; });
  };
  LinkTimers timers(settings);
  timers.start(t0);
  bool evicted = false;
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
        case 'h': if (!evicted) timers.on_heard(now); break;
        case 'd': timers.on_data_sent(now); break;
        case 'a': static_cast<void>(timers.on_answered(now)); break;
        case 'u': timers.on_unreachable(now); break;
        case 'e': evicted = true; break;
      }
      pending.erase(pending.begin());
    }
    if (timers.next_due() > now) continue;
    const LinkTimers::Due d = timers.take_due(now);
    const char* kinds[] = {"", "I", "S", "U", "R", "s"};
    if (d.reauth != LinkTimers::Reauth::kNone) {
      said += (d.first_unanswered ? "!" : "") +
              std::string(kinds[static_cast<int>(d.reauth)]) + "@" + std::to_string(at) + " ";
      if (!relay_down(at)) {
        evicted = false;  // the request joins the room again
        pending.insert({at, 'a'});
      }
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
    LinkTimers::Settings settings = kDefaults;
  };
  const Case cases[] = {
      // A pair that sends both ways every 20 ms; the relay restarts at 10 s and is back at
      // 14 s, when the other node rejoins too: the silence is noticed 2 x 20 ms + 1 s after the
      // last datagram, the request goes out again while unanswered, and nothing more once the
      // relay answers.
      {"both send, the relay restarts",
       {{'h', 0, 10001, 20}, {'d', 0, 60000, 20}, {'x', 10000, 14000}, {'h', 14100, 60000, 20}},
       60000, "S@11040 !R@12040 R@14040 "},
      // The same pause with the relay up: the partner's keepalives come every 2 s. One request;
      // the next pause, judged by the 2 s gaps now remembered, costs none.
      {"a pause in a busy flow costs one request",
       {{'h', 0, 10001, 20}, {'h', 12000, 20000, 2000}, {'h', 20000, 30001, 20},
        {'h', 32000, 60000, 2000}, {'d', 0, 60000, 20}},
       60000, "S@11040 "},
      // This node only sends; it hears the other node's keepalives every 2 s. They stop at
      // 10 s and come again at 15.5 s.
      {"one sends: the other's keepalives are its heartbeat",
       {{'h', 0, 10001, 2000}, {'d', 0, 60000, 20}, {'h', 15500, 60000, 2000}},
       60000, "S@15000 "},
      // Both without keepalives: a partner that pauses again soon after a silence. Its pause
      // may be one, so the second early request waits until 30 s after the first, and no
      // request follows while the pause lasts.
      {"without keepalives, at most one early request in the window",
       {{'h', 0, 10001, 20}, {'h', 11500, 20001, 20}, {'h', 45000, 60000, 20},
        {'d', 0, 60000, 20}},
       60000, "S@11040 S@41040 ", {.keepalive = Millis(0), .reauth = Millis(120000),
                                   .timeout = Millis(1000)}},
      // The port is reported unreachable: ask after --timeout, then while unanswered after 2,
      // 4, 8 ... s. The silence that follows adds no request of its own.
      {"unreachable port",
       {{'h', 0, 10001, 20}, {'d', 0, 60000, 20}, {'u', 10010}, {'u', 10500},
        {'x', 10000, 25000}, {'h', 26100, 60000, 20}},
       60000, "U@11010 !R@12010 R@14010 R@18010 R@26010 "},
      // Unanswered for long: the retries grow to 30 s apart and no further.
      {"the relay stays away",
       {{'h', 0, 10001, 20}, {'d', 0, 200000, 20}, {'x', 10000, 200001}},
       200000, "S@11040 !R@12040 R@14040 R@18040 R@26040 R@42040 R@72040 R@102040 R@132040 "
               "R@162040 R@192040 "},
      // The other node goes away at 10 s for half a minute and at 100 s again; its keepalives
      // came every 500 ms. Once its heartbeat has failed twice (5 s) the request goes out, a
      // second later again, then 2, 4, 8 s apart; hearing it starts the rule over.
      {"a silence that lasts: repeat, growth, reset",
       {{'h', 0, 10001, 500}, {'h', 40000, 100001, 500}},
       110000, "S@12000 s@15000 s@16000 s@18000 s@22000 s@30000 S@102000 s@105000 s@106000 "
               "s@108000 "},
      // The rebinding of the other node at 10 s, in the order that once cost two minutes: this
      // node hears it every 250 ms and asks first, 1.5 s into the silence; the relay still
      // holds both and answers it as a duplicate. The other node's recovery (at `e`) then
      // empties this node out of the room, and its next request joins again. Before the
      // repeats this node asked next at its --reauth interval: "S@11500 I@131500".
      {"the partner's recovery empties the room after this node's duplicate request",
       {{'h', 0, 10001, 250}, {'d', 0, 60000, 2000}, {'e', 14000}, {'h', 14000, 60000, 250}},
       60000, "S@11500 s@15000 "},
      {"... and a moment after the repeat",
       {{'h', 0, 10001, 250}, {'d', 0, 60000, 2000}, {'e', 15010}, {'h', 15010, 60000, 250}},
       60000, "S@11500 s@15000 s@16000 "},
      {"... and later",
       {{'h', 0, 10001, 250}, {'d', 0, 60000, 2000}, {'e', 17500}, {'h', 17500, 60000, 250}},
       60000, "S@11500 s@15000 s@16000 s@18000 "},
      // The other order: this node hears the other every 2 s, and the other's recovery empties
      // the room before this node's first request, which joins again.
      {"the partner's recovery comes first",
       {{'h', 0, 10001, 2000}, {'d', 0, 60000, 250}, {'e', 11600}, {'h', 11600, 60000, 2000}},
       60000, "S@15000 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive(c.settings, c.events, c.until), c.expected) << c.name;
  }
}

TEST(LinkTimers, AnHourAloneInTheRoom) {
  // The other node never comes: the request 5 s after the start, then 1, 2, 4 ... s apart up
  // to the --reauth interval, which then sets the pace: 36 requests in the hour, each one line
  // in the relay's log.
  const std::string said = drive(kDefaults, {}, 3600000);
  const std::string first =
      "S@5000 s@6000 s@8000 s@12000 s@20000 s@36000 s@68000 s@132000 s@252000 s@372000 ";
  EXPECT_EQ(said.substr(0, first.size()), first);
  EXPECT_EQ(std::count(said.begin(), said.end(), '@'), 36) << said;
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

TEST(LinkTimers, ASilenceSaysWhetherTheOtherNodeWasEverHeard) {
  // Alone from the start: the silence's request is due at 5 s, and there was no one to miss.
  const Clock::time_point t0{};
  LinkTimers alone(kDefaults);
  alone.start(t0);
  LinkTimers::Due due = alone.take_due(t0 + Millis(5000));
  EXPECT_EQ(due.reauth, LinkTimers::Reauth::kSilence);
  EXPECT_FALSE(due.heard_before);

  // Heard at 1 s, silent after: the same request 5 s later (keepalives go out before it), and
  // the other node is missed.
  LinkTimers paired(kDefaults);
  paired.start(t0);
  paired.on_heard(t0 + Millis(1000));
  do {
    due = paired.take_due(paired.next_due());
  } while (due.reauth == LinkTimers::Reauth::kNone && due.keepalive);
  EXPECT_EQ(due.reauth, LinkTimers::Reauth::kSilence);
  EXPECT_TRUE(due.heard_before);
  EXPECT_EQ(due.silent_for, Millis(5000));
}

}  // namespace
}  // namespace relay_client
