#include "session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "auth_messages.hpp"
#include "console.hpp"
#include "platform/fd_io.hpp"
#include "wait.hpp"

namespace relay_client {

namespace {

// Data that arrives before the answer to the auth request (the answer was lost, and the other
// node already sends) is kept for delivery once admitted; beyond this much it is dropped.
constexpr size_t kHeldMax = 64;

constexpr size_t kStdinChunk = 65536;

// Room for bursts at the bridge: at 1200-byte datagrams, 4 MiB holds some 3000 of them.
constexpr int kSocketBuffer = 4 << 20;

// How far --rate pacing may run behind its schedule and still catch up (poll wakes up in whole
// milliseconds, later on a busy machine).
constexpr std::chrono::milliseconds kPaceSlack{5};

std::string kib(int bytes) { return std::to_string(bytes / 1024) + " KiB"; }

}  // namespace

Session::Session(const ClientOptions& options, SessionRequests requests, int stop_fd,
                 int input_fd, int output_fd)
    : options_(options),
      requests_(std::move(requests)),
      stop_fd_(stop_fd),
      input_fd_(input_fd),
      output_fd_(output_fd),
      framer_(options.raw) {}

int Session::run() {
  if (Error err = ClientSocket::connect_to(options_.server, &relay_); !err.ok()) {
    say("cannot open a socket towards the relay: " + err.text());
    return kExitFailure;
  }
  if (options_.mode == Mode::kBridge) {
    if (std::optional<int> failed = open_bridge()) return *failed;
  }
  if (std::optional<int> not_joined = authenticate()) return *not_joined;
  const int status = carry();
  say_summary();
  return status;
}

std::optional<int> Session::open_bridge() {
  // Bound to the loopback address only: the bridge is for programs on this machine, and no
  // one elsewhere may inject datagrams into the room through it.
  const NodeAddr local = NodeAddr::from_host(0x7F000001, options_.bridge_port);
  if (Error err = ClientSocket::bind_to(local, &local_); !err.ok()) {
    say("cannot open the bridge port: " + err.text() +
        "; choose another --bridge PORT, or 0 for a free one");
    return kExitFailure;
  }
  int local_rcv = 0;
  int local_snd = 0;
  int relay_rcv = 0;
  int relay_snd = 0;
  local_.set_buffers(kSocketBuffer, &local_rcv, &local_snd);
  relay_.set_buffers(kSocketBuffer, &relay_rcv, &relay_snd);
  say("socket buffers (asked for " + std::to_string(kSocketBuffer >> 20) +
      " MiB each): bridge port " + kib(local_rcv) + " receive, " + kib(local_snd) +
      " send; towards the relay " + kib(relay_rcv) + " receive, " + kib(relay_snd) + " send" +
      (std::min({local_rcv, local_snd, relay_rcv, relay_snd}) < kSocketBuffer
           ? " (the system's limit; raise net.core.rmem_max and net.core.wmem_max for more)"
           : ""));
  if (options_.deliver) local_program_ = *options_.deliver;
  return std::nullopt;
}

Session::Exchange Session::exchange(ClientSocket& socket, std::string_view request) {
  Exchange out;
  const int attempts = options_.retries + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      say("no answer from " + options_.server.text() + " within " + seconds_text(options_.timeout) +
          "; sending the auth request again (attempt " + std::to_string(attempt) + " of " +
          std::to_string(attempts) + ")");
    }
    if (Error err = socket.send(request); !err.ok()) {
      if (err.sys_errno() == ECONNREFUSED) {
        out.port_refused = true;
      } else {
        say(err.text());
      }
    }
    out.outcome = await_answer(socket, Clock::now() + options_.timeout, &out);
    if (out.outcome != Exchange::kNoAnswer) return out;
  }
  out.attempts = attempts;
  return out;
}

Session::Exchange::Outcome Session::await_answer(ClientSocket& socket, Clock::time_point deadline,
                                                 Exchange* ex) {
  for (;;) {
    switch (wait_readable(socket.fd(), stop_fd_, deadline)) {
      case Readable::kFailed: return Exchange::kFailed;
      case Readable::kTimedOut: return Exchange::kNoAnswer;
      case Readable::kStopped: return Exchange::kStopped;
      case Readable::kReady: break;
    }
    std::string_view datagram;
    if (Error err = socket.receive(&datagram, nullptr); !err.ok()) {
      if (err.sys_errno() == ECONNREFUSED) {
        ex->port_refused = true;
        continue;
      }
      say(err.text());
      return Exchange::kFailed;
    }
    if (datagram.empty()) continue;  // the other node's keepalive
    if (datagram.front() != kControlMarker) {
      if (held_.size() < kHeldMax) held_.emplace_back(datagram);
      continue;
    }
    if (Error err = parse_auth_response(datagram, &ex->answer); !err.ok()) {
      say("ignored a control datagram from the relay that is no auth response: " + err.text());
      continue;
    }
    return Exchange::kAnswered;
  }
}

std::optional<int> Session::authenticate() {
  const Exchange ex = exchange(relay_, requests_.join);
  switch (ex.outcome) {
    case Exchange::kFailed:
      return kExitFailure;
    case Exchange::kStopped:
      say("stopped while waiting for the relay's answer");
      return kExitOk;
    case Exchange::kNoAnswer:
      say_no_answer(ex);
      return kExitNoAnswer;
    case Exchange::kAnswered:
      break;
  }
  const std::string head =
      "result " + std::to_string(ex.answer.result) + ", " + quoted(ex.answer.description) + ": ";
  if (ex.answer.result != RELAY_RESULT_SUCCESS) {
    say(head + explain_result(ex.answer.result));
    return kExitRefused;
  }
  say(head + "admitted to room " + quoted(options_.room) + " as node " + quoted(options_.id) +
      " at " + options_.server.text());
  return std::nullopt;
}

void Session::say_no_answer(const Exchange& ex) const {
  std::string why = "no answer from " + options_.server.text() + " after " +
                    std::to_string(ex.attempts) +
                    (ex.attempts == 1 ? " auth request" : " auth requests") + ", waiting " +
                    seconds_text(options_.timeout) + " for each; ";
  if (ex.port_refused) {
    why +=
        "nothing listens at that port (the system reported it unreachable): start "
        "relay-server, or correct --server";
  } else {
    why +=
        "check --server, that relay-server runs there, and that UDP may pass; "
        "--timeout and --retries wait longer";
  }
  say(why);
}

int Session::carry() {
  if (options_.mode == Mode::kStdio) {
    say(std::string("carrying ") +
        (options_.raw ? "standard input" : "each line of standard input") +
        " to the other node of the room, and its datagrams to standard output; nothing "
        "travels until a second node has joined");
  } else {
    say("bridging " + local_.local_address().text() +
        " to the other node of the room: a "
        "program sends to " +
        local_.local_address().text() +
        " and gets the other node's datagrams back at the address it sent from");
  }
  if (std::optional<int> done = deliver_held()) return *done;

  const Clock::time_point now = Clock::now();
  next_keepalive_ = after(now, options_.keepalive);
  next_reauth_ = after(now, options_.reauth);
  last_received_ = now;
  const int input_fd = options_.mode == Mode::kStdio ? input_fd_ : local_.fd();
  for (;;) {
    if (input_ended_ && queue_.empty()) return kExitOk;
    // While paced datagrams wait, standard input is not read: the queue is the back-pressure.
    const bool read_input = queue_.empty() && !input_ended_;
    pollfd fds[3] = {{stop_fd_, POLLIN, 0},
                     {relay_.fd(), POLLIN, 0},
                     {read_input ? input_fd : -1, POLLIN, 0}};
    const Clock::time_point pace = queue_.empty() ? Clock::time_point::max() : next_send_;
    const int r = poll_until(fds, 3,
                             std::min({next_keepalive_, next_reauth_, silence_deadline(), pace,
                                       throttle_.next_due()}));
    if (r < 0) {
      say(Error::from_errno("poll", errno).text());
      return kExitFailure;
    }
    if (ready(fds[0])) return kExitOk;
    on_timers(Clock::now());
    say_summed(false);
    send_queue(Clock::now());
    if (ready(fds[1])) {
      if (std::optional<int> done = on_relay_readable()) return *done;
    }
    if (ready(fds[2])) {
      std::optional<int> done =
          options_.mode == Mode::kStdio ? on_stdin_readable() : on_local_readable();
      if (done) return *done;
    }
  }
}

Session::Clock::time_point Session::after(Clock::time_point now, std::chrono::milliseconds interval) {
  return interval.count() > 0 ? now + interval : Clock::time_point::max();
}

Session::Clock::time_point Session::silence_deadline() const {
  if (options_.reauth.count() == 0 || options_.keepalive.count() == 0 || silence_reported_) {
    return Clock::time_point::max();
  }
  // The other node sends at least a keepalive every interval; two missed ones and a second of
  // slack mean that the relay no longer forwards to or from this node.
  return last_received_ + 2 * options_.keepalive + std::chrono::seconds(1);
}

void Session::on_timers(Clock::time_point now) {
  if (now >= silence_deadline()) {
    silence_reported_ = true;
    say("nothing from the other node for " +
        seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_received_)) +
        "; sending the auth request now, in case the relay has lost this node (a restart, or an "
        "eviction by a partner that recovered from a rebinding)");
    send_reauth(now);
  } else if (now >= next_reauth_) {
    send_reauth(now);
  }
  if (now >= next_keepalive_) {
    // A zero-length datagram: data to the relay, so it is forwarded without a log line or an
    // answer, and it keeps every NAT mapping on the way open. The other client consumes it.
    static_cast<void>(relay_.send(std::string_view()));  // a failure shows at the next auth request
    next_keepalive_ = after(now, options_.keepalive);
  }
}

void Session::send_reauth(Clock::time_point now) {
  if (reauth_unanswered_ && !warned_reauth_) {
    say("no answer to the last auth request; the relay may be down or the path lost (still "
        "trying)");
    warned_reauth_ = true;
  }
  // A failure shows as a missing answer next time.
  static_cast<void>(relay_.send(requests_.join));
  reauth_unanswered_ = true;
  next_reauth_ = after(now, options_.reauth);
  next_keepalive_ = after(now, options_.keepalive);
}

std::optional<int> Session::on_relay_readable() {
  if (Error err = relay_.receive_batch(&from_relay_); !err.ok()) {
    if (err.sys_errno() == ECONNREFUSED) {
      // The relay's port was unreachable for an earlier datagram: it may be restarting. The
      // next auth request joins again once it is back.
      if (!receive_refused_) {
        say("the relay at " + options_.server.text() +
            " is unreachable (nothing listens there now); datagrams are lost until it is back");
      }
      receive_refused_ = true;
      return std::nullopt;
    }
    say(err.text());
    return kExitFailure;
  }
  if (from_relay_.count() == 0) return std::nullopt;
  receive_refused_ = false;
  bool from_other_node = false;
  for (size_t i = 0; i < from_relay_.count(); ++i) {
    const std::string_view datagram = from_relay_.bytes(i);
    if (!datagram.empty() && datagram.front() == kControlMarker) {
      // Delivered in order: what came before the answer goes out before it is acted on.
      if (std::optional<int> done = flush_to_local()) return *done;
      if (std::optional<int> done = on_control(datagram)) return *done;
      continue;
    }
    // Anything else comes from the other node, so the relay still holds both.
    from_other_node = true;
    // A zero-length datagram is the other node's keepalive: consumed here, never delivered.
    if (datagram.empty()) continue;
    if (std::optional<int> done = deliver(datagram)) return *done;
  }
  if (from_other_node) {
    last_received_ = Clock::now();
    silence_reported_ = false;
  }
  return flush_to_local();
}

std::optional<int> Session::on_control(std::string_view datagram) {
  // Answers to keepalives and to repeated auth requests: consumed here, never passed on.
  AuthResponse answer;
  if (Error err = parse_auth_response(datagram, &answer); !err.ok()) {
    say("ignored a control datagram from the relay that is no auth response: " + err.text());
    return std::nullopt;
  }
  if (answer.result == RELAY_RESULT_FULL) return recover_room();
  if (answer.result != RELAY_RESULT_SUCCESS) {
    say("the relay no longer admits this node: result " + std::to_string(answer.result) + ", " +
        quoted(answer.description) + ": " + explain_result(answer.result));
    return kExitRefused;
  }
  if (warned_reauth_) say("the relay answers again");
  reauth_unanswered_ = false;
  warned_reauth_ = false;
  return std::nullopt;
}

std::optional<int> Session::recover_room() {
  say("the relay refused this node's auth request with result 3 (room full), though it was "
      "admitted before: the room still holds an earlier address of this node (a NAT changed "
      "its port, or the path was re-established). Recovering: switching the service to room " +
      quoted(requests_.evict_room) + ", which empties the room, then joining room " +
      quoted(options_.room) + " again");
  reauth_unanswered_ = false;
  const Clock::time_point start = Clock::now();
  // The switch goes out from a socket of its own: the relay answers a known address with
  // success and changes nothing, so the rejoin must come from an address that the switch did
  // not put into the table. The rejoin, from the usual socket, then empties the eviction room.
  ClientSocket evictor;
  if (Error err = ClientSocket::connect_to(options_.server, &evictor); !err.ok()) {
    say("cannot open a socket for the recovery: " + err.text() +
        "; trying again at the next auth request");
    return std::nullopt;
  }
  const std::pair<ClientSocket*, const std::string*> steps[] = {{&evictor, &requests_.evict},
                                                                {&relay_, &requests_.join}};
  for (const auto& [socket, request] : steps) {
    const Exchange ex = exchange(*socket, *request);
    switch (ex.outcome) {
      case Exchange::kFailed:
        return kExitFailure;
      case Exchange::kStopped:
        return kExitOk;
      case Exchange::kNoAnswer:
        say("no answer from the relay during the recovery; trying again at the next auth "
            "request");
        return deliver_held();
      case Exchange::kAnswered:
        break;
    }
    if (ex.answer.result == RELAY_RESULT_FULL) {
      // Someone took the place between the two requests; the next auth request tries again.
      say("room " + quoted(options_.room) +
          " filled up again during the recovery; trying again at the next auth request");
      return deliver_held();
    }
    if (ex.answer.result != RELAY_RESULT_SUCCESS) {
      say("the relay no longer admits this node: result " + std::to_string(ex.answer.result) +
          ", " + quoted(ex.answer.description) + ": " + explain_result(ex.answer.result));
      return kExitRefused;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  say("recovered: rejoined room " + quoted(options_.room) + " as node " + quoted(options_.id) +
      " in " + std::to_string(ms.count()) +
      " ms; the other node returns at its next auth request, and data flows again from then on");
  return deliver_held();
}

std::optional<int> Session::deliver_held() {
  std::vector<std::string> early;
  early.swap(held_);
  for (const std::string& payload : early) {
    if (std::optional<int> done = deliver(payload)) return *done;
  }
  return flush_to_local();  // before `early`, which the batch points into, goes
}

std::optional<int> Session::deliver(std::string_view payload) {
  ++counters_.received;
  if (options_.mode == Mode::kStdio) {
    if (Error err = write_all(output_fd_, payload); !err.ok()) {
      say(Error::from_errno("cannot write to standard output", err.sys_errno()).text());
      return kExitFailure;
    }
    return std::nullopt;
  }
  if (!local_program_) {
    ++counters_.undeliverable;
    if (throttle_.allow(Noisy::kUndeliverable, Clock::now())) {
      say("a datagram from the other node was dropped: no program has sent to " +
          local_.local_address().text() +
          " yet, so there is no address to deliver to (--deliver HOST:PORT names one from the "
          "start; undeliverable so far: " + std::to_string(counters_.undeliverable) + ")");
    }
    return std::nullopt;
  }
  to_local_.add(payload, &*local_program_);
  if (to_local_.full()) return flush_to_local();
  return std::nullopt;
}

std::optional<int> Session::flush_to_local() {
  if (to_local_.count() == 0) return std::nullopt;
  size_t sent = 0;
  size_t failed = 0;
  Error first;
  local_.send_batch(&to_local_, &sent, &failed, &first);
  if (failed > 0) {
    counters_.undeliverable += failed;
    if (throttle_.allow(Noisy::kDeliveryFailed, Clock::now())) {
      say("cannot deliver a datagram to the local program: " + first.text() +
          " (undeliverable so far: " + std::to_string(counters_.undeliverable) + ")");
    }
  }
  return std::nullopt;
}

bool Session::admit_outgoing(std::string_view payload, size_t size, std::string_view source) {
  const Refusal refusal =
      size > payload.size() ? Refusal::kTooLong : check_outgoing(payload);
  if (refusal == Refusal::kNone) return true;
  ++counters_.refused;
  const Noisy kind =
      refusal == Refusal::kTooLong ? Noisy::kRefusedTooLong : Noisy::kRefusedMarker;
  if (throttle_.allow(kind, Clock::now())) {
    say("not sent: " + refusal_reason(refusal, size) + " (" + std::string(source) +
        "; refused so far: " + std::to_string(counters_.refused) + ")");
  }
  return false;
}

void Session::flush_to_relay() {
  if (to_relay_.count() == 0) return;
  size_t sent = 0;
  size_t failed = 0;
  Error first;
  relay_.send_batch(&to_relay_, &sent, &failed, &first);
  counters_.sent += sent;
  counters_.send_failures += failed;
  if (failed > 0 && throttle_.allow(Noisy::kSendFailed, Clock::now())) {
    say(first.text() +
        (first.sys_errno() == ECONNREFUSED ? "; nothing listens there now: is relay-server running?"
                                           : "") +
        " (the datagram is lost; send failures so far: " +
        std::to_string(counters_.send_failures) + ")");
  }
  // Data keeps the NAT mappings open as well as a keepalive would.
  if (sent > 0) next_keepalive_ = after(Clock::now(), options_.keepalive);
}

std::optional<int> Session::on_stdin_readable() {
  if (!stdin_buffer_) stdin_buffer_ = std::make_unique_for_overwrite<char[]>(kStdinChunk);
  ssize_t n;
  do {
    n = ::read(input_fd_, stdin_buffer_.get(), kStdinChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    say(Error::from_errno("cannot read standard input", errno).text());
    return kExitFailure;
  }
  std::vector<std::string> datagrams;
  const size_t split_before = framer_.split_lines();
  if (n == 0) {
    framer_.finish(&datagrams);
  } else {
    framer_.feed(std::string_view(stdin_buffer_.get(), static_cast<size_t>(n)), &datagrams);
  }
  if (framer_.split_lines() != split_before) {
    say("a line longer than " + std::to_string(RELAY_DATAGRAM_MAX) +
        " bytes goes out in pieces: the relay carries no more in one datagram");
  }
  for (std::string& d : datagrams) queue_.push_back(std::move(d));
  if (n == 0) input_ended_ = true;
  send_queue(Clock::now());
  return std::nullopt;
}

void Session::send_queue(Clock::time_point now) {
  const bool paced = options_.rate.per_second > 0;
  while (!queue_.empty()) {
    size_t taken = 0;
    for (; taken < queue_.size() && !to_relay_.full(); ++taken) {
      if (paced && next_send_ > now) break;
      const std::string& d = queue_[taken];
      if (!admit_outgoing(d, d.size(), "standard input")) continue;
      to_relay_.add(d, nullptr);
      if (paced) {
        // The schedule may fall behind by one wake-up's lateness and catch up, but idle time
        // earns no burst: a schedule further behind than kPaceSlack starts again from now.
        if (next_send_ + kPaceSlack < now) next_send_ = now;
        const double units = options_.rate.bytes ? static_cast<double>(d.size()) : 1.0;
        next_send_ += std::chrono::nanoseconds(
            static_cast<int64_t>(units * 1e9 / options_.rate.per_second));
      }
    }
    flush_to_relay();  // before the queue entries that the batch points into go
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken == 0) break;
  }
}

std::optional<int> Session::on_local_readable() {
  if (Error err = local_.receive_batch(&from_local_); !err.ok()) {
    say(err.text());
    return kExitFailure;
  }
  for (size_t i = 0; i < from_local_.count(); ++i) {
    const NodeAddr from = from_local_.from(i);
    if (!options_.deliver && (!local_program_ || *local_program_ != from)) {
      say("datagrams from the other node now go to " + from.text() +
          ", the last sender to the bridge port");
      local_program_ = from;
    }
    const std::string_view payload = from_local_.bytes(i);
    if (!admit_outgoing(payload, from_local_.size(i), "from " + from.text())) continue;
    to_relay_.add(payload, nullptr);
  }
  flush_to_relay();
  return std::nullopt;
}

void Session::say_summed(bool all) {
  throttle_.flush(Clock::now(), all, [this](Noisy kind, uint64_t n) {
    const std::string count = std::to_string(n) + (n == 1 ? " more datagram" : " more datagrams");
    switch (kind) {
      case Noisy::kRefusedMarker:
        say("not sent: " + count + " that began with the byte 0xFF (refused so far: " +
            std::to_string(counters_.refused) + ")");
        break;
      case Noisy::kRefusedTooLong:
        say("not sent: " + count + " longer than the " + std::to_string(RELAY_DATAGRAM_MAX) +
            " bytes the relay carries (refused so far: " + std::to_string(counters_.refused) +
            ")");
        break;
      case Noisy::kSendFailed:
        say(count + " lost: the system refused to send them to the relay (send failures so "
            "far: " + std::to_string(counters_.send_failures) + ")");
        break;
      case Noisy::kUndeliverable:
        say(count + " from the other node dropped: no program to deliver to (undeliverable "
            "so far: " + std::to_string(counters_.undeliverable) + ")");
        break;
      case Noisy::kDeliveryFailed:
        say(count + " could not be delivered to the local program (undeliverable so far: " +
            std::to_string(counters_.undeliverable) + ")");
        break;
    }
  });
}

void Session::say_summary() {
  say_summed(true);
  say("stopping: sent " + std::to_string(counters_.sent) + ", received " +
      std::to_string(counters_.received) + ", refused " + std::to_string(counters_.refused) +
      ", undeliverable " + std::to_string(counters_.undeliverable) + ", send failures " +
      std::to_string(counters_.send_failures));
}

}  // namespace relay_client
