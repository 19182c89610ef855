// relay-client --probe: a liveness check of a relay service for monitoring and orchestrators.
//
// It sends the marker byte 0xFF alone. A relay reads that as a control datagram whose JSON text
// is missing and answers it with result code 1 ("parse auth request failed"); it admits no one,
// switches no room and touches no node table, so a probe can run beside a relaying pair. The
// probe needs no key, and must not carry one: an auth request with the right key and a room
// would take the service over.
#pragma once

#include <chrono>

#include "client_options.hpp"
#include "clock.hpp"

namespace relay_client {

// The one datagram a probe sends.
inline constexpr char kProbeDatagram[] = "\xFF";

// Sends the probe to options.server (again after each --timeout, up to --retries times) and
// waits for an auth response from that address. Prints "relay IP:PORT answered in N ms" on
// standard output and returns kExitOk when one comes; otherwise says why on standard error and
// returns kExitNoAnswer (kExitFailure for a local error, kExitOk when stopped by `stop_fd`).
int run_probe(const ClientOptions& options, int stop_fd, const Clock& clock);

}  // namespace relay_client
