// What a session ends with and what it counts: the exit statuses of relay-client, and the
// totals that its last line reports.
#pragma once

#include <cstdint>

namespace relay_client {

// The exit statuses of relay-client.
enum ExitCode : int {
  kExitOk = 0,        // the input ended, or the client was told to stop
  kExitFailure = 1,   // a socket, file or output error
  kExitUsage = 2,     // a wrong command line or key source
  kExitRefused = 3,   // the relay answered with result code 1, 2 or 3
  kExitNoAnswer = 4,  // no answer to the auth request after every retry
};

struct Counters {
  uint64_t sent = 0;           // data datagrams sent to the relay
  uint64_t received = 0;       // data datagrams received from the relay
  uint64_t refused = 0;        // payloads that could not travel as data (0xFF first, too long)
  uint64_t undeliverable = 0;  // bridge: from the relay, but no local program to take them yet
  uint64_t send_failures = 0;  // sends that the system refused
};

}  // namespace relay_client
