#include "relay/relay_svr.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "platform/bind_address.hpp"
#include "platform/json.hpp"
#include "protocol/admission.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_decode.hpp"
#include "protocol/auth_response.hpp"

RelaySvr::RelaySvr(int64_t index, std::string service_key, std::string ip, int64_t port,
                   LogSink& log, OutputSink& out, SharedByteBudget& process_budget,
                   const MonotonicClock& clock, BudgetRate service_budget)
    : RelaySvr(Room{}, index, std::move(service_key), std::move(ip), port, log, out,
               process_budget, clock, service_budget) {}

RelaySvr::RelaySvr(Room room, int64_t index, std::string service_key, std::string ip,
                   int64_t port, LogSink& log, OutputSink& out, SharedByteBudget& process_budget,
                   const MonotonicClock& clock, BudgetRate service_budget)
    : index(index),
      ip(std::move(ip)),
      port(port),
      service_key_(std::move(service_key)),
      room_(std::move(room)),
      log_(&log),
      out_(&out),
      clock_(&clock),
      log_budget_(process_budget, service_budget),
      offload_(counters_, log) {
  counters_.nodes.set(room_.nodes.size());
  // Until the bind says which port the system chose (port 0), the configured one.
  offload_.set_service(NodeAddr{service_bind_ip(this->ip), htons(static_cast<uint16_t>(port))});
}

void RelaySvr::run_worker(CompletionCounter& running) {
  log_line(*log_, "enter ", index, "relay core process");

  const std::optional<uint32_t> bind_ip = parse_bind_ip(ip);
  // A multicast address binds every local address, with address reuse (effective_bind_ip).
  const bool multicast = bind_ip && is_multicast(*bind_ip);
  UdpSocket sock;
  if (Error err = UdpSocket::open_bound(effective_bind_ip(bind_ip), port, multicast, &sock);
      !err.ok()) {
    std::string text = "listen udp4 " + bind_address_text(bind_ip, port) + ": " + err.text();
    out_->write_line(text + "\n");
    log_line(*log_, "exit relay core process, ", text);
    finish(running);
    return;
  }

  offload_.set_service(sock.local_address());
  run_bound(sock, running);
}

void RelaySvr::run_bound(PacketSocket& socket, CompletionCounter& running) {
  {
    std::lock_guard<std::mutex> hold(stop_mu_);
    live_socket_ = &socket;
    if (stop_requested()) socket.shutdown_receive();  // asked before the bind: stop at once
  }
  counters_.up.set(1);
  offload_.follow(room_.nodes);  // a pair that the service was created with
  Error err = serve(socket);
  offload_.remove_all();  // before anything else: the pair's nodes are no longer served
  counters_.up.set(0);
  if (stop_requested()) {
    log_line(*log_, "relay service removed from the configuration:", ip, port);
  } else {
    log_line(*log_, "udp recv failed: ", err);
  }
  log_line(*log_, "exit", index, "relay core process");
  {
    std::lock_guard<std::mutex> hold(stop_mu_);
    live_socket_ = nullptr;
    socket.close();
  }
  finish(running);
}

void RelaySvr::finish(CompletionCounter& running) {
  stopped_.store(true, std::memory_order_release);
  running.lower();  // the last act: start-up may end the process once every worker got here
}

void RelaySvr::request_stop() {
  std::lock_guard<std::mutex> hold(stop_mu_);
  stop_requested_.store(true, std::memory_order_release);
  if (live_socket_ != nullptr) live_socket_->shutdown_receive();
}

void RelaySvr::set_service_key(std::string key) {
  std::lock_guard<std::mutex> hold(key_mu_);
  service_key_ = std::move(key);
}

Error RelaySvr::serve(PacketSocket& socket) {
  // Made at the first datagram and reused for the worker's whole life; forwards go out
  // straight from the receive slots.
  ReceiveBatch in(RELAY_DATAGRAM_MAX, kWorkerBatchCapacity);
  SendBatch forwards(kWorkerBatchCapacity);
  for (;;) {
    if (Error err = wait_for_summary(socket); !err.ok()) return err;
    try {
      if (Error err = socket.receive_batch(in); !err.ok()) return err;
    } catch (const std::bad_alloc&) {  // the batch's memory, made at the first datagram
      return Error::from_errno("udp recv", ENOMEM);
    }
    // A shut-down socket reports empty datagrams from no one: nothing of this batch is handled.
    if (stop_requested()) return Error();
    // Out of memory while handling a datagram (reading a request, making a line) drops that
    // datagram alone, with a line; the forwards collected so far still go out.
    for (size_t i = 0; i < in.count();) {
      try {
        for (; i < in.count(); ++i) {
          handle_datagram(in.data(i), in.length(i), in.from(i), socket, forwards);
        }
      } catch (const std::bad_alloc&) {
        ++i;
        log_->write_line("out of memory, datagram dropped");
      }
    }
    flush_forwards(socket, forwards);
  }
}

int64_t RelaySvr::read_clock() {
  last_now_ = clock_->now_ns();
  return last_now_;
}

Error RelaySvr::wait_for_summary(PacketSocket& socket) {
  // Not even the clock is read here: the time of the last datagram that left lines out is
  // near enough, as those datagrams are what a flood is made of. A summary that is due but
  // finds the process's budget spent is tried again a little later.
  constexpr int64_t kRetryNs = 100'000'000;
  while (const std::optional<int64_t> due = log_budget_.summary_due_at()) {
    const int64_t wait = *due == INT64_MIN ? -1 : *due - last_now_;
    bool readable = false;
    if (Error err = socket.wait_readable(wait > 0 ? wait : kRetryNs, &readable); !err.ok()) {
      return err;
    }
    if (readable) return Error();
    if (std::optional<std::string> said = log_budget_.summary(read_clock(), ip, port)) {
      log_->write_line(*said);
    }
  }
  return Error();
}

void RelaySvr::handle_datagram(const uint8_t* buf, size_t n, const NodeAddr& from,
                               PacketSocket& socket, SendBatch& forwards) {
  // A zero-length datagram has no first byte, so it cannot carry the marker: it is data,
  // forwarded as an empty datagram for an admitted node and dropped for anyone else. It
  // never reaches admission, which needs at least the marker byte.
  bool control = n > 0 && buf[0] == RELAY_MARKER;
  if (is_admitted(from)) {
    if (control) {
      flush_forwards(socket, forwards);
      send_auth_response(RELAY_RESULT_SUCCESS, socket, from);
      log_line(*log_, "addr is valid , it's a dup auth request");
    } else if (const NodeAddr* other = partner_of(from)) {
      forwards.add(buf, n, other);  // the address is copied: the table may change after
    } else {
      counters_.drop(DropReason::kNoPartner);
    }
  } else if (control) {
    flush_forwards(socket, forwards);
    handle_auth_request(buf, n, from, socket);
  } else {
    flush_forwards(socket, forwards);
    drop_unknown_sender();
  }
}

void RelaySvr::flush_forwards(PacketSocket& socket, SendBatch& forwards) {
  if (forwards.count() == 0) return;
  const SendOutcome sent = socket.send_batch(forwards);
  forwards.clear();
  counters_.forwarded_datagrams.add(sent.datagrams);
  counters_.forwarded_bytes.add(sent.bytes);
  counters_.drop(DropReason::kSendFailed, sent.refused);
  if (sent.segmenting_errno != 0) {
    log_line(*log_, "udp segmented send failed, sending one datagram per message from now on:",
             Error::from_errno("sendmsg", sent.segmenting_errno));
  }
}

// Addresses compare in binary: equal address bytes and port are exactly equal text forms, and
// the data path must not format anything per datagram.
bool RelaySvr::is_admitted(const NodeAddr& a) const {
  for (const RelayNode& node : room_.nodes) {
    if (node.addr == a) return true;
  }
  return false;
}

const NodeAddr* RelaySvr::partner_of(const NodeAddr& a) const {
  for (const RelayNode& node : room_.nodes) {
    if (node.addr != a) return &node.addr;
  }
  return nullptr;
}

void RelaySvr::drop_unknown_sender() {
  counters_.drop(DropReason::kUnknownSender);
  log_one_within_budget(SuppressReason::kUnknownSender, "unknown packet, abort it",
                        read_clock());
}

void RelaySvr::log_one_within_budget(SuppressReason why, std::string_view line, int64_t now) {
  if (budget_allows(why, 1, now)) {
    log_->write_line(line);
    log_budget_.spent(now, log_line_cost(line));
  }
}

bool RelaySvr::budget_allows(SuppressReason why, uint64_t lines, int64_t now) {
  const bool allowed = log_budget_.may_write(now);
  if (!allowed) {
    counters_.suppress(why, lines);
    log_budget_.left_out(why, lines);
  }
  if (std::optional<std::string> said = log_budget_.summary(now, ip, port)) {
    log_->write_line(*said);
  }
  return allowed;
}

void RelaySvr::handle_auth_request(const uint8_t* buf, size_t n, const NodeAddr& from,
                                   PacketSocket& socket) {
  const AuthReport report = decide_auth_request(buf, n, from);
  // A new room has new destinations: what the socket knows of the old routes does not hold.
  if (report.room_switched) socket.forget_routes();
  report_auth_request(report, from, socket);
}

RelaySvr::AuthReport RelaySvr::decide_auth_request(const uint8_t* buf, size_t n,
                                                   const NodeAddr& from) {
  AuthReport r;
  // The JSON text is exactly the bytes after the marker; nothing beyond n is read.
  std::string_view text(reinterpret_cast<const char*>(buf) + 1, n - 1);
  json::Document doc;
  if (!read_auth_json(text, &doc).ok()) {
    // The reader's own description is not shown: it could quote the key being sent.
    r.result = RELAY_RESULT_PARSE_FAILED;
    r.after.push_back("parse relay auth failed");
    r.budgeted = SuppressReason::kParseFailed;
    return r;
  }
  RelayAuthRequest req;
  const bool filled = fill_auth_request(doc, &req);
  r.before.push_back(log_body("map string: ", render_auth_map(doc)));
  if (!filled) r.before.push_back("decode relay auth request into its record failed");
  r.before.push_back(log_body("a:", render_auth_record(req)));
  r.before.push_back(log_body("room_id:", req.RoomID));

  // Decided on a copy of the room: the fast path follows the new table (what it takes out
  // removed first, a completed pair installed) before the table takes effect and before the
  // answer goes out.
  Room next = room_;
  std::unique_lock<std::mutex> key_held(key_mu_);
  AdmissionDecision d = admit(req, service_key_, from, RoomState{next.nodes, next.cur_room_id});
  key_held.unlock();
  offload_.follow(next.nodes);
  room_ = std::move(next);
  r.result = d.result;
  r.room_switched = d.room_switched;
  for (std::string& note : d.notes) r.before.push_back(std::move(note));
  r.after.push_back(std::move(d.outcome));
  // Only a request with the key is admitted or told the room is full, and those lines are
  // always written.
  if (d.result == RELAY_RESULT_KEY_FAILED) r.budgeted = SuppressReason::kKeyFailed;
  return r;
}

void RelaySvr::report_auth_request(const AuthReport& r, const NodeAddr& to,
                                   PacketSocket& socket) {
  // The lines before the answer come first, but whether a refused request may write them is
  // known only once the key has been compared: the budget decides for all of them at once.
  int64_t now = 0;
  bool write = true;
  if (r.budgeted) {
    now = read_clock();
    write = budget_allows(*r.budgeted, r.before.size() + r.after.size(), now);
  }
  uint64_t written = 0;
  auto put = [&](const std::vector<std::string>& lines) {
    if (!write) return;
    for (const std::string& line : lines) {
      log_->write_line(line);
      written += log_line_cost(line);
    }
  };
  put(r.before);
  // A refused request's answer is budgeted as well (the relay as a reflector), by the source.
  if (r.budgeted) {
    send_refusal(r.result, socket, to, now);
  } else {
    send_auth_response(r.result, socket, to);
  }
  counters_.nodes.set(room_.nodes.size());
  put(r.after);
  if (r.budgeted && write) log_budget_.spent(now, written);
}

void RelaySvr::send_auth_response(int64_t result, PacketSocket& socket, const NodeAddr& to) {
  send_auth_response(result, auth_description(result), socket, to);
}

void RelaySvr::send_refusal(int64_t result, PacketSocket& socket, const NodeAddr& to,
                            int64_t now) {
  if (const WithheldBy by = answer_budget_.take(to.ip_be, now); by != WithheldBy::kNone) {
    counters_.withhold(by);
    return;
  }
  send_auth_response(result, socket, to);
}

void RelaySvr::send_auth_response(int64_t result, std::string_view description,
                                  PacketSocket& socket, const NodeAddr& to) {
  // A lost answer is like any lost UDP datagram, and the node asks again: only counted.
  bool sent;
  if (const std::string* prebuilt = prebuilt_auth_response(result, description)) {
    sent = socket.send_to(reinterpret_cast<const uint8_t*>(prebuilt->data()), prebuilt->size(),
                          to);
  } else {
    const std::string datagram = encode_auth_response(
        RelayAuthResponse{RELAY_AUTH_RESPONSE, result, std::string(description)});
    sent = socket.send_to(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), to);
  }
  if (sent && is_auth_result(result)) counters_.auth_responses[static_cast<size_t>(result)].add(1);
}
