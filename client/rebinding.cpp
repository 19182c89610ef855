#include "rebinding.hpp"

#include <chrono>
#include <utility>

#include "console.hpp"
#include "session_messages.hpp"

namespace relay_client {

Recovery recover_room(ClientSocket& relay, const ClientOptions& options,
                      const SessionRequests& requests, const ExchangeRules& rules,
                      const ExchangeEvents& events, Clock::time_point start,
                      Clock::time_point* ended) {
  *ended = start;
  say(wording::recovering(requests.evict_room, options.room));
  // The switch goes out from a socket of its own: the relay answers a known address with
  // success and changes nothing, so the rejoin must come from an address that the switch did
  // not put into the table. The rejoin, from the usual socket, then empties the eviction room.
  ClientSocket evictor;
  if (Error err = ClientSocket::connect_to(options.server, &evictor); !err.ok()) {
    say(wording::recovery_cannot_open(err));
    return Recovery::kRetryLater;
  }
  const std::pair<ClientSocket*, const std::string*> steps[] = {{&evictor, &requests.evict},
                                                                {&relay, &requests.join}};
  for (const auto& [socket, request] : steps) {
    const Exchange ex = exchange(*socket, *request, rules, events);
    *ended = ex.ended;
    switch (ex.outcome) {
      case Exchange::kFailed:
        return Recovery::kFailed;
      case Exchange::kStopped:
        return Recovery::kStopped;
      case Exchange::kNoAnswer:
        say(wording::recovery_no_answer());
        return Recovery::kRetryLater;
      case Exchange::kAnswered:
        break;
    }
    if (ex.answer.result == RELAY_RESULT_FULL) {
      // Someone took the place between the two requests; the next auth request tries again.
      say(wording::recovery_full_again(options.room));
      return Recovery::kRetryLater;
    }
    if (ex.answer.result != RELAY_RESULT_SUCCESS) {
      say(wording::no_longer_admitted(ex.answer));
      return Recovery::kRefused;
    }
  }
  say(wording::recovered(options.room, options.id,
                         std::chrono::duration_cast<std::chrono::milliseconds>(*ended - start)));
  return Recovery::kRecovered;
}

}  // namespace relay_client
