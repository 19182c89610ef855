// RelaySvr: the state of one running relay service, and its worker.
//
// Start-up creates one per configured service and hands it to the service's worker thread,
// which owns it from then on: the socket, the node table and the current room are touched by
// that thread alone, so nothing here is locked.
//
// The worker receives datagrams in batches into reusable slots and sorts each, in arrival order,
// by two facts: whether the sender is an admitted node, and whether the first byte is the
// marker 0xFF.
//   admitted, data        -> forwarded unchanged to the other node (dropped if it is alone)
//   admitted, 0xFF        -> answered with success, not read
//   not admitted, 0xFF    -> admission (handle_auth_request)
//   not admitted, data    -> dropped, logged
// Each outcome is counted in the worker's ServiceCounters. Forwards collect in a send batch that
// goes out at the end of each receive batch and before anything that answers, logs or can
// change the node table, so that state, order and output are those of one datagram at a time.
// The log lines of a sender that is not admitted, about a datagram that does not admit it, are
// written only while the log budget allows (LogBudget); the ones left out are counted.
// With a fast path, an admitted pair's plain data may be forwarded below the socket instead
// (PairOffload); whatever it passes up is sorted as above.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/completion_counter.hpp"
#include "platform/logger.hpp"
#include "platform/node_addr.hpp"
#include "platform/udp_socket.hpp"
#include "protocol/room.hpp"
#include "relay/answer_budget.hpp"
#include "relay/fast_path.hpp"
#include "relay/log_budget.hpp"
#include "relay/pair_offload.hpp"
#include "relay/service_counters.hpp"

// The datagrams a service worker's receive and send batches hold, and so one of its receive or
// send calls moves at most (kDefaultBatchCapacity is relay-client's). An active service holds
// its receive slots: 32 of 1500 bytes, with their headers about 51 KiB.
inline constexpr size_t kWorkerBatchCapacity = 32;

class RelaySvr {
 public:
  // `log` takes the worker's log lines, `out` its line for standard output (a failed bind).
  // `process_budget` is the log budget that all services share, `service_budget` this
  // service's own (both for senders without the key), `clock` the worker's time.
  RelaySvr(int64_t index, std::string service_key, std::string ip, int64_t port,
           LogSink& log = process_log(), OutputSink& out = process_stdout(),
           SharedByteBudget& process_budget = process_log_budget(),
           const MonotonicClock& clock = steady_clock_source(),
           BudgetRate service_budget = kServiceLogBudget);
  // The same with `room` as its admission state from the start (tests).
  RelaySvr(Room room, int64_t index, std::string service_key, std::string ip, int64_t port,
           LogSink& log = process_log(), OutputSink& out = process_stdout(),
           SharedByteBudget& process_budget = process_log_budget(),
           const MonotonicClock& clock = steady_clock_source(),
           BudgetRate service_budget = kServiceLogBudget);

  // Before the worker starts: forward admitted pairs' data through `fast_path` (null: none,
  // as by default). See PairOffload for when directions go in and out.
  void use_fast_path(FastPath* fast_path) { offload_.use(fast_path); }

  // The worker: binds the service's socket, serves until a receive fails or a stop is
  // requested, and lowers `running` (the count of workers still running) as its very last act
  // on every way out.
  void run_worker(CompletionCounter& running);

  // The worker after a successful bind: serves `socket` until a receive fails, then logs the
  // failure and its exit, closes `socket` and lowers `running`. Separate from run_worker so
  // that tests can drive it with a scripted socket. A requested stop ends it the same way.
  void run_bound(PacketSocket& socket, CompletionCounter& running);

  // Any thread: asks the worker to stop (the service left the configuration). A worker blocked
  // in a receive is woken by a shutdown of its socket's receiving side; one not yet bound stops
  // at its first receive. The worker then goes its usual way out (logs its exit, closes the
  // socket, lowers the counter). The data path pays one load of a flag per received batch.
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
  // True once the worker has left its loop (a failed bind, a failed receive, a stop), just
  // before it lowers the counter; its thread can then be joined at once.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The receive loop; returns the error of the receive that failed.
  Error serve(PacketSocket& socket);

  // True when `a` is the address of an admitted node (one in the table).
  bool is_admitted(const NodeAddr& a) const;
  // The address of the first node, in table order, whose address differs from `a`; nullptr
  // when there is none. The pointer is valid until the table next changes.
  const NodeAddr* partner_of(const NodeAddr& a) const;

  // Admission of a control datagram (buf[0] is 0xFF, n >= 1) from a sender outside the table:
  // decide_auth_request, then report_auth_request.
  void handle_auth_request(const uint8_t* buf, size_t n, const NodeAddr& from,
                           PacketSocket& socket);
  // Sends one auth response with `result` and `description` to `to` and counts it when sent;
  // reports nothing.
  void send_auth_response(int64_t result, std::string_view description, PacketSocket& socket,
                          const NodeAddr& to);
  // The same with the code's own description (kAuthResults).
  void send_auth_response(int64_t result, PacketSocket& socket, const NodeAddr& to);
  // A refusal before the key is accepted (results 1 and 2), sent as send_auth_response does
  // only while the answer budget allows at `now` (AnswerBudget: per source address and per
  // service); one it withholds is counted, not sent.
  void send_refusal(int64_t result, PacketSocket& socket, const NodeAddr& to, int64_t now);

  // Replaces the answer budget (fuzz targets that check every answer).
  void set_answer_budget(AnswerBudget budget) { answer_budget_ = std::move(budget); }

  // What the service has done, for the metrics endpoint: written by this worker alone, read by
  // any thread (see ServiceCounters).
  const ServiceCounters& counters() const { return counters_; }
  // The service's use of the fast path, for the metrics endpoint (kernel_counts, any thread).
  const PairOffload& offload() const { return offload_; }

  // The service's configuration: never changes, read by any thread.
  const int64_t index;
  const std::string ip;  // the address text from the configuration
  const int64_t port;

  // The admission state and the key; worker thread only (or a test that owns the service).
  const std::vector<RelayNode>& nodes() const { return room_.nodes; }
  const std::string& cur_room_id() const { return room_.cur_room_id; }
  // Any thread: replaces the key that a node must present from now on; admitted nodes stay.
  // The forwarding path never reads the key; admission takes the lock that guards it, for the
  // comparison alone.
  void set_service_key(std::string key);

 private:
  // What one control datagram from a sender outside the table comes to: the answer, and the
  // log lines before and after it.
  struct AuthReport {
    int64_t result = RELAY_RESULT_SUCCESS;
    std::vector<std::string> before;  // written before the answer, in order
    std::vector<std::string> after;   // written after it
    // Set: a refused request of a sender without the key, whose lines are written only while
    // the log budget allows, all of them or none.
    std::optional<SuppressReason> budgeted;
    bool room_switched = false;  // the nodes forwarded to from now on are new
  };
  // Decodes the request and lets admit() decide, changing the room as it earns; sends nothing
  // and writes nothing.
  AuthReport decide_auth_request(const uint8_t* buf, size_t n, const NodeAddr& from);
  // Writes the report's lines around its one answer to `to`, and counts.
  void report_auth_request(const AuthReport& report, const NodeAddr& to, PacketSocket& socket);
  // Whether the `lines` lines of one datagram of a sender that is not admitted may be written
  // now; counts them as left out when not. Then writes the line that says what was left out,
  // when one is due.
  bool budget_allows(SuppressReason why, uint64_t lines, int64_t now);
  // Writes `line`, the only line of a datagram of a sender that is not admitted, while the
  // log budget allows at `now`.
  void log_one_within_budget(SuppressReason why, std::string_view line, int64_t now);
  // The worker's clock, read for a datagram of a sender that is not admitted; the time is kept.
  int64_t read_clock();
  // While lines are left out and not yet summed up, waits for the next datagram no longer than
  // until the summary is due, and writes it when nothing came; returns at once otherwise, so an
  // idle service never wakes. Fails as a receive fails.
  Error wait_for_summary(PacketSocket& socket);
  // One received datagram, in arrival order: forwarded into `forwards`, or (after flushing
  // `forwards`) answered, admitted or dropped with a line.
  void handle_datagram(const uint8_t* buf, size_t n, const NodeAddr& from, PacketSocket& socket,
                       SendBatch& forwards);
  // A data datagram from a sender outside the table: counted, dropped, and logged while the
  // log budget allows.
  void drop_unknown_sender();
  // Sends the collected forwards and counts what the system took and refused.
  void flush_forwards(PacketSocket& socket, SendBatch& forwards);

  // Sets stopped_ and lowers `running`: the worker's last act on every way out.
  void finish(CompletionCounter& running);

  std::mutex key_mu_;        // guards service_key_: set_service_key and admission only
  std::string service_key_;  // the key a node must present; never logged
  std::mutex stop_mu_;       // guards live_socket_ against the socket's close
  PacketSocket* live_socket_ = nullptr;  // the socket being served, for request_stop
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_{false};
  Room room_;                // touched by the worker alone (see the class comment)
  LogSink* log_;
  OutputSink* out_;
  const MonotonicClock* clock_;
  int64_t last_now_ = 0;  // the clock's last reading (read_clock)
  LogBudget log_budget_;
  AnswerBudget answer_budget_;
  ServiceCounters counters_;  // on cache lines of its own (aligned, whole lines)
  PairOffload offload_;
};
