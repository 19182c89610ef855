// The two ways a session carries data on this side of the relay, behind one interface:
// standard input and output (--stdio), or a local UDP port that an existing program uses
// (--bridge). The session's poll loop reads the relay and the stop descriptor; a carrier reads
// its own input, delivers the other node's datagrams, and sends through the RelayOutbox.
// Belongs to the session's thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_options.hpp"
#include "clock.hpp"
#include "client_socket.hpp"
#include "platform/datagram_batch.hpp"
#include "link_timers.hpp"
#include "outgoing.hpp"
#include "session_status.hpp"
#include "throttle.hpp"

namespace relay_client {

// Data on its way to the relay: the refusals (0xFF first, too long), the batch, the counts.
class RelayOutbox {
 public:
  RelayOutbox(ClientSocket& relay, Counters& counters, MessageThrottle& throttle,
              LinkTimers& timers)
      : relay_(relay), counters_(counters), throttle_(throttle), timers_(timers) {}

  // Takes `payload` (`size` bytes on the wire) into the batch when it may travel as data;
  // otherwise counts and says why not, naming where it came from: the local program at `from`,
  // or standard input when `from` is null. The name is formed only then.
  void add(std::string_view payload, size_t size, const NodeAddr* from, Clock::time_point now);
  bool full() const { return batch_.full(); }
  // Sends the batch; the payloads it points into may go after this.
  void flush(Clock::time_point now);

 private:
  ClientSocket& relay_;
  Counters& counters_;
  MessageThrottle& throttle_;
  LinkTimers& timers_;
  SendBatch batch_;
};

class Carrier {
 public:
  virtual ~Carrier() = default;

  // Prepares what the carrier needs before joining; the exit status on failure.
  virtual std::optional<int> open(ClientSocket& relay) = 0;
  // The line said once admitted: what is carried where.
  virtual std::string announcement() const = 0;
  // The descriptor to watch for input now; -1 while input is not to be read.
  virtual int input_fd() const = 0;
  // When paced input is due to be sent; time_point::max() when nothing waits.
  virtual Clock::time_point next_due() const { return Clock::time_point::max(); }
  // True once the carrier has nothing more to send and its input has ended.
  virtual bool finished() const { return false; }

  // Input is readable at `now`; each returns an exit status when the session is to end, none
  // to go on.
  virtual std::optional<int> on_input(RelayOutbox& out, Clock::time_point now) = 0;
  // Sends what pacing allows at `now`.
  virtual void on_due(Clock::time_point /*now*/, RelayOutbox& /*out*/) {}
  // One datagram from the other node; delivered now or batched until flush().
  virtual std::optional<int> deliver(std::string_view payload, Clock::time_point now) = 0;
  virtual std::optional<int> flush(Clock::time_point /*now*/) { return std::nullopt; }
};

// Each line of standard input (or chunk, --raw) to the other node, paced by --rate; the other
// node's datagrams to standard output.
class StdioCarrier : public Carrier {
 public:
  StdioCarrier(const ClientOptions& options, int input_fd, int output_fd, Counters& counters);
  std::optional<int> open(ClientSocket&) override { return std::nullopt; }
  std::string announcement() const override;
  int input_fd() const override;
  Clock::time_point next_due() const override;
  bool finished() const override { return input_ended_ && queue_.empty(); }
  std::optional<int> on_input(RelayOutbox& out, Clock::time_point now) override;
  void on_due(Clock::time_point now, RelayOutbox& out) override;
  std::optional<int> deliver(std::string_view payload, Clock::time_point now) override;

 private:
  const ClientOptions& options_;
  const int input_fd_;
  const int output_fd_;
  Counters& counters_;
  StdinFramer framer_;
  std::unique_ptr<char[]> buffer_;  // one for every read, made at the first
  std::deque<std::string> queue_;   // datagrams from standard input not sent yet
  Clock::time_point next_send_;     // --rate: when the next one may go
  bool input_ended_ = false;
};

// A UDP port on 127.0.0.1: what a local program sends there goes to the other node, the other
// node's datagrams go to --deliver or to the last sender.
class BridgeCarrier : public Carrier {
 public:
  BridgeCarrier(const ClientOptions& options, Counters& counters, MessageThrottle& throttle);
  std::optional<int> open(ClientSocket& relay) override;
  std::string announcement() const override;
  int input_fd() const override { return local_.fd(); }
  std::optional<int> on_input(RelayOutbox& out, Clock::time_point now) override;
  std::optional<int> deliver(std::string_view payload, Clock::time_point now) override;
  std::optional<int> flush(Clock::time_point now) override;

 private:
  const ClientOptions& options_;
  Counters& counters_;
  MessageThrottle& throttle_;
  ClientSocket local_;
  std::optional<NodeAddr> local_program_;  // --deliver, or who last sent to the bridge port
  ReceiveBatch from_local_{RELAY_DATAGRAM_MAX};
  SendBatch to_local_;
};

}  // namespace relay_client
