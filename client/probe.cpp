#include "probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "auth_messages.hpp"
#include "client_socket.hpp"
#include "console.hpp"
#include "platform/fd_io.hpp"
#include "session.hpp"
#include "wait.hpp"

namespace relay_client {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for an auth response from the relay until `deadline`: kReady once one came. Other
// datagrams from the relay's address (data, or anything that does not read as an auth
// response) are passed over: only an answer proves that a relay handled the probe.
Readable await_response(ClientSocket& relay, int stop_fd, Clock::time_point deadline,
                        bool* port_refused) {
  for (;;) {
    if (const Readable r = wait_readable(relay.fd(), stop_fd, deadline); r != Readable::kReady) {
      return r;
    }
    std::string_view datagram;
    if (Error err = relay.receive(&datagram, nullptr); !err.ok()) {
      if (err.sys_errno() != ECONNREFUSED) {
        say(err.text());
        return Readable::kFailed;
      }
      *port_refused = true;
      return Readable::kTimedOut;  // nothing listens: waiting longer would not help this attempt
    }
    AuthResponse answer;
    if (parse_auth_response(datagram, &answer).ok()) return Readable::kReady;
  }
}

}  // namespace

std::string millis_text(std::chrono::nanoseconds rtt) {
  const double ms = static_cast<double>(rtt.count()) / 1e6;
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f ms" : ms < 100 ? "%.1f ms" : "%.0f ms", ms);
  return buf;
}

int run_probe(const ClientOptions& options, int stop_fd) {
  ClientSocket relay;
  if (Error err = ClientSocket::connect_to(options.server, &relay); !err.ok()) {
    say("cannot open a socket towards the relay: " + err.text());
    return kExitFailure;
  }
  const int attempts = options.retries + 1;
  bool port_refused = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const Clock::time_point sent = Clock::now();
    if (Error err = relay.send(std::string_view(kProbeDatagram, 1)); !err.ok()) {
      if (err.sys_errno() != ECONNREFUSED) {
        say(err.text());
        return kExitFailure;
      }
      port_refused = true;
    }
    const Clock::time_point deadline = sent + options.timeout;
    switch (await_response(relay, stop_fd, deadline, &port_refused)) {
      case Readable::kReady: {
        const std::string line = "relay " + options.server.text() + " answered in " +
                                 millis_text(Clock::now() - sent) + "\n";
        if (Error err = write_all(STDOUT_FILENO, line); !err.ok()) {
          say("cannot write to standard output: " + err.text());
          return kExitFailure;
        }
        return kExitOk;
      }
      case Readable::kStopped:
        say("stopped while waiting for the relay's answer");
        return kExitOk;
      case Readable::kFailed:
        return kExitFailure;
      case Readable::kTimedOut:
        // An unreachable port answers at once; wait out the attempt's time all the same, so
        // that a relay that is starting has --timeout x (1 + --retries) to come up.
        if (attempt < attempts) {
          pollfd stop = {stop_fd, POLLIN, 0};
          if (poll_until(&stop, 1, deadline) > 0) return kExitOk;
        }
        break;
    }
  }
  say("no answer from " + options.server.text() + " to " + std::to_string(attempts) +
      (attempts == 1 ? " probe" : " probes") + ", waiting " + seconds_text(options.timeout) +
      " for each; " +
      (port_refused ? "nothing listens at that port (the system reported it unreachable)"
                    : "the relay is down, or the path drops UDP"));
  return kExitNoAnswer;
}

}  // namespace relay_client
