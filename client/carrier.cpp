#include "carrier.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "console.hpp"
#include "platform/fd_io.hpp"
#include "session_messages.hpp"

namespace relay_client {

namespace {

// The most that one read takes from standard input; the framer then makes datagrams of it.
constexpr size_t kStdinChunk = 65536;

// Room for bursts at the bridge: at 1200-byte datagrams, 4 MiB holds some 3000 of them.
constexpr int kSocketBuffer = 4 << 20;

// How far --rate pacing may run behind its schedule and still catch up (poll wakes up in whole
// milliseconds, later on a busy machine).
constexpr std::chrono::milliseconds kPaceSlack{5};

}  // namespace

// ---- RelayOutbox ------------------------------------------------------------------------------

void RelayOutbox::add(std::string_view payload, size_t size, const NodeAddr* from,
                      Clock::time_point now) {
  const Refusal refusal = size > payload.size() ? Refusal::kTooLong : check_outgoing(payload);
  if (refusal == Refusal::kNone) {
    batch_.add(payload, nullptr);
    return;
  }
  ++counters_.refused;
  const Noisy kind =
      refusal == Refusal::kTooLong ? Noisy::kRefusedTooLong : Noisy::kRefusedMarker;
  if (throttle_.allow(kind, now)) {
    say(wording::refused(refusal_reason(refusal, size),
                         from != nullptr ? "from " + from->text() : "standard input",
                         counters_.refused));
  }
}

void RelayOutbox::flush(Clock::time_point now) {
  if (batch_.count() == 0) return;
  size_t sent = 0;
  size_t failed = 0;
  Error first;
  relay_.send_batch(&batch_, &sent, &failed, &first);
  counters_.sent += sent;
  counters_.send_failures += failed;
  // On UDP this errno reports that an earlier datagram met a closed port. The timers hear of it
  // even when the throttle keeps the message back.
  if (failed > 0 && first.sys_errno() == ECONNREFUSED) timers_.on_unreachable(now);
  if (failed > 0 && throttle_.allow(Noisy::kSendFailed, now)) {
    say(wording::send_failed(first, counters_.send_failures));
  }
  // A batch that failed entirely does not count as traffic to the relay.
  if (sent > 0) timers_.on_data_sent(now);
}

// ---- StdioCarrier -----------------------------------------------------------------------------

StdioCarrier::StdioCarrier(const ClientOptions& options, int input_fd, int output_fd,
                           Counters& counters)
    : options_(options),
      input_fd_(input_fd),
      output_fd_(output_fd),
      counters_(counters),
      framer_(options.raw) {}

std::string StdioCarrier::announcement() const { return wording::carrying_stdio(options_.raw); }

int StdioCarrier::input_fd() const {
  // While paced datagrams wait, standard input is not read: the queue is the back-pressure.
  return queue_.empty() && !input_ended_ ? input_fd_ : -1;
}

// Unpaced input is not held back for a later time, so a waiting queue means that the schedule in
// next_send_ decides.
Clock::time_point StdioCarrier::next_due() const {
  return queue_.empty() ? Clock::time_point::max() : next_send_;
}

std::optional<int> StdioCarrier::on_input(RelayOutbox& out, Clock::time_point now) {
  // Made once and not zeroed, as the code looks at no more than the n bytes that read() filled.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kStdinChunk);
  ssize_t n;
  // A signal may interrupt the read before any data came; that is no error, so the read is
  // repeated.
  do {
    n = ::read(input_fd_, buffer_.get(), kStdinChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    say(Error::from_errno("cannot read standard input", errno).text());
    return kExitFailure;
  }
  std::vector<std::string> datagrams;
  // The framer keeps a running count, so comparing it before and after tells whether this read
  // split a line, and the message is said once per read at most.
  const size_t split_before = framer_.split_lines();
  if (n == 0) {
    framer_.finish(&datagrams);
  } else {
    framer_.feed(std::string_view(buffer_.get(), static_cast<size_t>(n)), &datagrams);
  }
  if (framer_.split_lines() != split_before) {
    say("a line longer than " + std::to_string(RELAY_DATAGRAM_MAX) +
        " bytes goes out in pieces: the relay carries no more in one datagram");
  }
  for (std::string& d : datagrams) queue_.push_back(std::move(d));
  if (n == 0) input_ended_ = true;
  // Sends at once what may go now. Whatever pacing holds back stays queued, which makes input_fd()
  // return -1 until on_due() has emptied the queue.
  on_due(now, out);
  return std::nullopt;
}

void StdioCarrier::on_due(Clock::time_point now, RelayOutbox& out) {
  const bool paced = options_.rate.per_second > 0;
  while (!queue_.empty()) {
    size_t taken = 0;
    for (; taken < queue_.size() && !out.full(); ++taken) {
      if (paced && next_send_ > now) break;
      const std::string& d = queue_[taken];
      out.add(d, d.size(), nullptr, now);
      if (paced) {
        // The schedule may fall behind by one wake-up's lateness and catch up, but idle time
        // earns no burst: a schedule further behind than kPaceSlack starts again from now.
        if (next_send_ + kPaceSlack < now) next_send_ = now;
        const double units = options_.rate.bytes ? static_cast<double>(d.size()) : 1.0;
        next_send_ += std::chrono::nanoseconds(
            static_cast<int64_t>(units * 1e9 / options_.rate.per_second));
      }
    }
    out.flush(now);  // before the queue entries that the batch points into go
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken == 0) break;
  }
}

std::optional<int> StdioCarrier::deliver(std::string_view payload, Clock::time_point /*now*/) {
  ++counters_.received;
  // The payload is written without any separator, so datagram borders do not show in the output. A
  // failed write ends the session, as there is nowhere left to put the data.
  if (Error err = write_all(output_fd_, payload); !err.ok()) {
    say(Error::from_errno("cannot write to standard output", err.sys_errno()).text());
    return kExitFailure;
  }
  return std::nullopt;
}

// ---- BridgeCarrier ----------------------------------------------------------------------------

BridgeCarrier::BridgeCarrier(const ClientOptions& options, Counters& counters,
                             MessageThrottle& throttle)
    : options_(options), counters_(counters), throttle_(throttle) {}

std::optional<int> BridgeCarrier::open(ClientSocket& relay) {
  // Bound to the loopback address only: the bridge is for programs on this machine, and no
  // one elsewhere may inject datagrams into the room through it.
  const NodeAddr local = NodeAddr::from_host(0x7F000001, options_.bridge_port);
  if (Error err = ClientSocket::bind_to(local, &local_); !err.ok()) {
    say("cannot open the bridge port: " + err.text() +
        "; choose another --bridge PORT, or 0 for a free one");
    return kExitFailure;
  }
  if (options_.deliver && *options_.deliver == local_.local_address()) {
    // Port 0 chose the very port --deliver names (a fixed port is refused with the options).
    say(wording::delivers_to_bridge(*options_.deliver));
    return kExitUsage;
  }
  int local_rcv = 0;
  int local_snd = 0;
  int relay_rcv = 0;
  int relay_snd = 0;
  local_.set_buffers(kSocketBuffer, &local_rcv, &local_snd);
  relay.set_buffers(kSocketBuffer, &relay_rcv, &relay_snd);
  say(wording::socket_buffers(kSocketBuffer, local_rcv, local_snd, relay_rcv, relay_snd));
  if (options_.deliver) local_program_ = *options_.deliver;
  return std::nullopt;
}

std::string BridgeCarrier::announcement() const {
  return wording::bridging(local_.local_address(), options_.deliver);
}

std::optional<int> BridgeCarrier::on_input(RelayOutbox& out, Clock::time_point now) {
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
    out.add(from_local_.bytes(i), from_local_.wire_size(i), &from, now);
  }
  out.flush(now);
  return std::nullopt;
}

std::optional<int> BridgeCarrier::deliver(std::string_view payload, Clock::time_point now) {
  ++counters_.received;
  if (!local_program_) {
    ++counters_.undeliverable;
    if (throttle_.allow(Noisy::kUndeliverable, now)) {
      say(wording::undeliverable(local_.local_address(), counters_.undeliverable));
    }
    return std::nullopt;
  }
  to_local_.add(payload, &*local_program_);
  // A full batch goes out here to make room; a partly filled one waits for the caller's flush().
  if (to_local_.full()) return flush(now);
  return std::nullopt;
}

std::optional<int> BridgeCarrier::flush(Clock::time_point now) {
  if (to_local_.count() == 0) return std::nullopt;
  size_t sent = 0;
  size_t failed = 0;
  Error first;
  local_.send_batch(&to_local_, &sent, &failed, &first);
  if (failed > 0) {
    counters_.undeliverable += failed;
    if (throttle_.allow(Noisy::kDeliveryFailed, now)) {
      say(wording::delivery_failed(first, counters_.undeliverable));
    }
  }
  // A failed local send is counted and reported but does not end the session: the local program
  // may be restarting.
  return std::nullopt;
}

}  // namespace relay_client
