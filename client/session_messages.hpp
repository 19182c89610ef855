// The wording of the session's messages to the person running the client, in one place: what
// each line says, apart from when it is said. Pure functions of what they report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth_messages.hpp"
#include "exchange.hpp"
#include "platform/node_addr.hpp"
#include "session_status.hpp"
#include "throttle.hpp"

namespace relay_client::wording {

using Millis = std::chrono::milliseconds;

std::string resend(const NodeAddr& server, Millis timeout, int attempt, int attempts);
// Every attempt of `ex` went unanswered.
std::string no_answer(const NodeAddr& server, Millis timeout, const Exchange& ex);
// Datagrams came from the relay's address during `ex`, but no auth response: whoever sent them
// is not a relay-server service.
std::string not_the_relay(const Exchange& ex);
// "result N, "DESCRIPTION": " before what the result means for this node.
std::string result_head(const AuthResponse& answer);
std::string admitted(const AuthResponse& answer, std::string_view room, std::string_view id,
                     const NodeAddr& server);
std::string no_longer_admitted(const AuthResponse& answer);
std::string not_an_answer(const NodeAddr& server, const Error& why);

std::string socket_buffers(int asked, int local_rcv, int local_snd, int relay_rcv,
                           int relay_snd);
std::string carrying_stdio(bool raw);
std::string bridging(const NodeAddr& local, const std::optional<NodeAddr>& deliver);
// --deliver names the bridge's own address (a loop).
std::string delivers_to_bridge(const NodeAddr& bridge);

std::string silence(Millis silent_for);
std::string unanswered();
std::string answers_again();
std::string relay_unreachable(const NodeAddr& server);

std::string recovering(std::string_view evict_room, std::string_view room);
std::string recovery_no_answer();
std::string recovery_full_again(std::string_view room);
std::string recovery_cannot_open(const Error& err);
std::string recovered(std::string_view room, std::string_view id, Millis took);

// A throttled kind's first message in full, and the sum of those that followed.
std::string undeliverable(const NodeAddr& local, uint64_t undeliverable);
std::string delivery_failed(const Error& first, uint64_t undeliverable);
std::string send_failed(const Error& first, uint64_t send_failures);
std::string refused(std::string_view reason, std::string_view source, uint64_t refused);
std::string summed(Noisy kind, uint64_t n, const Counters& counters);
std::string summary(const Counters& counters);

}  // namespace relay_client::wording
