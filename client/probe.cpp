#include "probe.hpp"

#include <unistd.h>

#include <cerrno>

#include "auth_messages.hpp"
#include "client_socket.hpp"
#include "console.hpp"
#include "platform/fd_io.hpp"
#include "session_messages.hpp"
#include "session_status.hpp"
#include "exchange.hpp"
#include "unit_text.hpp"
#include "wait.hpp"

namespace relay_client {

int run_probe(const ClientOptions& options, int stop_fd, const Clock& clock) {
  ClientSocket relay;
  if (Error err = ClientSocket::connect_to(options.server, &relay); !err.ok()) {
    say("cannot open a socket towards the relay: " + err.text());
    return kExitFailure;
  }
  // Only an answer proves that a relay handled the probe: anything else from the relay's
  // address (data, or what does not read as an auth response) is passed over.
  const Exchange ex = exchange(relay, std::string_view(kProbeDatagram, 1),
                               {.timeout = options.timeout,
                                .retries = options.retries,
                                .stop_fd = stop_fd,
                                .send_error_fails = true,
                                .clock = &clock});
  switch (ex.outcome) {
    case Exchange::kAnswered: {
      const std::string line = "relay " + options.server.text() + " answered in " +
                               millis_text(ex.round_trip) + "\n";
      if (Error err = write_all(STDOUT_FILENO, line); !err.ok()) {
        say("cannot write to standard output: " + err.text());
        return kExitFailure;
      }
      return kExitOk;
    }
    case Exchange::kStopped:
      say("stopped while waiting for the relay's answer");
      return kExitOk;
    case Exchange::kFailed:
      return kExitFailure;
    case Exchange::kNoAnswer:
      break;
  }
  const int attempts = ex.attempts;
  const bool port_refused = ex.port_refused;
  say("no answer from " + options.server.text() + " to " + std::to_string(attempts) +
      (attempts == 1 ? " probe" : " probes") + ", waiting " + seconds_text(options.timeout) +
      " for each; " +
      (ex.not_answers > 0 ? wording::not_the_relay(ex)
       : port_refused     ? "nothing listens at that port (the system reported it unreachable)"
                          : "the relay is down, or the path drops UDP"));
  return kExitNoAnswer;
}

}  // namespace relay_client
