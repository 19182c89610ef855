#include "session_messages.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/ascii.hpp"
#include "unit_text.hpp"

namespace relay_client::wording {

std::string resend(const NodeAddr& server, Millis timeout, int attempt, int attempts) {
  return "no answer from " + server.text() + " within " + seconds_text(timeout) +
         "; sending the auth request again (attempt " + std::to_string(attempt) + " of " +
         std::to_string(attempts) + ")";
}

std::string no_answer(const NodeAddr& server, Millis timeout, const Exchange& ex) {
  std::string why = "no answer from " + server.text() + " after " + std::to_string(ex.attempts) +
                    (ex.attempts == 1 ? " auth request" : " auth requests") + ", waiting " +
                    seconds_text(timeout) + " for each; ";
  if (ex.not_answers > 0) {
    why += not_the_relay(ex);
  } else if (ex.port_refused) {
    why +=
        "nothing listens at that port (the system reported it unreachable): start "
        "relay-server, or correct --server";
  } else {
    why +=
        "check --server, that relay-server runs there, and that UDP may pass; "
        "--timeout and --retries wait longer";
  }
  return why;
}

std::string not_the_relay(const Exchange& ex) {
  return "something there answers, but not as relay-server does (" +
         std::to_string(ex.not_answers) +
         (ex.not_answers == 1 ? " datagram that is" : " datagrams that are") +
         " no auth response; the last: " + ex.last_not_answer.text() +
         "): check that --server names a relay-server service";
}

std::string result_head(const AuthResponse& answer) {
  return "result " + std::to_string(answer.result) + ", " + quoted(answer.description) + ": ";
}

std::string admitted(const AuthResponse& answer, std::string_view room, std::string_view id,
                     const NodeAddr& server) {
  return result_head(answer) + "admitted to room " + quoted(room) + " as node " + quoted(id) +
         " at " + server.text();
}

std::string no_longer_admitted(const AuthResponse& answer) {
  return "the relay no longer admits this node: " + result_head(answer) +
         explain_result(answer.result);
}

std::string not_an_answer(const NodeAddr& server, const Error& why) {
  return "ignored a control datagram from " + server.text() +
         " that is no relay's auth response: " + why.text();
}

std::string socket_buffers(int asked, int local_rcv, int local_snd, int relay_rcv,
                           int relay_snd) {
  return "socket buffers (asked for " + mib_text(asked) + " each): bridge port " +
         kib_text(local_rcv) + " receive, " + kib_text(local_snd) + " send; towards the relay " +
         kib_text(relay_rcv) + " receive, " + kib_text(relay_snd) + " send" +
         (std::min({local_rcv, local_snd, relay_rcv, relay_snd}) < asked
              ? " (the system's limit; raise net.core.rmem_max and net.core.wmem_max for more)"
              : "");
}

std::string carrying_stdio(bool raw) {
  return std::string("carrying ") + (raw ? "standard input" : "each line of standard input") +
         " to the other node of the room, and its datagrams to standard output; nothing "
         "travels until a second node has joined";
}

std::string bridging(const NodeAddr& local, const std::optional<NodeAddr>& deliver) {
  std::string out = "bridging " + local.text() +
                    " to the other node of the room: a program sends to " + local.text();
  if (deliver) {
    out += ", and the other node's datagrams go to " + deliver->text();
  } else {
    out += " and gets the other node's datagrams back at the address it sent from";
  }
  return out;
}

std::string delivers_to_bridge(const NodeAddr& bridge) {
  return "--deliver " + bridge.text() +
         " is the bridge's own address: each datagram from the other node would come back "
         "into the bridge and go to the other node again, without end; give the address of "
         "the local program";
}

std::string silence(Millis silent_for) {
  return "nothing from the other node for " + seconds_text(silent_for) +
         "; sending the auth request now, in case the relay has lost this node (a restart, or "
         "an eviction by a partner that recovered from a rebinding)";
}

std::string unanswered() {
  return "no answer to the last auth request; the relay may be down or the path lost (still "
         "trying)";
}

std::string answers_again() { return "the relay answers again"; }

std::string relay_unreachable(const NodeAddr& server) {
  return "the relay at " + server.text() +
         " is unreachable (nothing listens there now); datagrams are lost until it is back";
}

std::string recovering(std::string_view evict_room, std::string_view room) {
  return "the relay refused this node's auth request with result 3 (room full), though it was "
         "admitted before: the room still holds an earlier address of this node (a NAT changed "
         "its port, or the path was re-established). Recovering: switching the service to "
         "room " +
         quoted(evict_room) + ", which empties the room, then joining room " + quoted(room) +
         " again";
}

std::string recovery_no_answer() {
  return "no answer from the relay during the recovery; trying again at the next auth request";
}

std::string recovery_full_again(std::string_view room) {
  return "room " + quoted(room) +
         " filled up again during the recovery; trying again at the next auth request";
}

std::string recovery_cannot_open(const Error& err) {
  return "cannot open a socket for the recovery: " + err.text() +
         "; trying again at the next auth request";
}

std::string recovered(std::string_view room, std::string_view id, Millis took) {
  return "recovered: rejoined room " + quoted(room) + " as node " + quoted(id) + " in " +
         std::to_string(took.count()) +
         " ms; the other node returns at its next auth request, and data flows again from then "
         "on";
}

std::string undeliverable(const NodeAddr& local, uint64_t undeliverable) {
  return "a datagram from the other node was dropped: no program has sent to " + local.text() +
         " yet, so there is no address to deliver to (--deliver HOST:PORT names one from the "
         "start; undeliverable so far: " +
         std::to_string(undeliverable) + ")";
}

std::string delivery_failed(const Error& first, uint64_t undeliverable) {
  return "cannot deliver a datagram to the local program: " + first.text() +
         " (undeliverable so far: " + std::to_string(undeliverable) + ")";
}

std::string send_failed(const Error& first, uint64_t send_failures) {
  return first.text() +
         (first.sys_errno() == ECONNREFUSED
              ? "; nothing listens there now: is relay-server running?"
              : "") +
         " (the datagram is lost; send failures so far: " + std::to_string(send_failures) + ")";
}

std::string refused(std::string_view reason, std::string_view source, uint64_t refused) {
  return "not sent: " + std::string(reason) + " (" + std::string(source) +
         "; refused so far: " + std::to_string(refused) + ")";
}

std::string summed(Noisy kind, uint64_t n, const Counters& c) {
  const std::string count = std::to_string(n) + (n == 1 ? " more datagram" : " more datagrams");
  switch (kind) {
    case Noisy::kRefusedMarker:
      return "not sent: " + count + " that began with the byte 0xFF (refused so far: " +
             std::to_string(c.refused) + ")";
    case Noisy::kRefusedTooLong:
      return "not sent: " + count + " longer than the " + std::to_string(RELAY_DATAGRAM_MAX) +
             " bytes the relay carries (refused so far: " + std::to_string(c.refused) + ")";
    case Noisy::kSendFailed:
      return count +
             " lost: the system refused to send them to the relay (send failures so far: " +
             std::to_string(c.send_failures) + ")";
    case Noisy::kUndeliverable:
      return count + " from the other node dropped: no program to deliver to (undeliverable "
             "so far: " + std::to_string(c.undeliverable) + ")";
    case Noisy::kDeliveryFailed:
      return count + " could not be delivered to the local program (undeliverable so far: " +
             std::to_string(c.undeliverable) + ")";
  }
  return count;
}

std::string summary(const Counters& c) {
  return "stopping: sent " + std::to_string(c.sent) + ", received " + std::to_string(c.received) +
         ", refused " + std::to_string(c.refused) + ", undeliverable " +
         std::to_string(c.undeliverable) + ", send failures " + std::to_string(c.send_failures);
}

}  // namespace relay_client::wording
