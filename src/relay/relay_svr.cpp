#include "relay/relay_svr.hpp"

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
      log_budget_(process_budget, service_budget) {
  counters_.nodes.set(room_.nodes.size());
}

void RelaySvr::run_worker(CompletionCounter& running) {
  log_line(*log_, "enter ", index, "relay core process");

  std::optional<uint32_t> bind_ip = parse_bind_ip(ip);
  // A multicast address is not a local address: bind every local address instead, with
  // address reuse so that other listeners on the group's port can coexist. No group is joined.
  bool multicast = bind_ip && is_multicast(*bind_ip);
  UdpSocket sock;
  if (Error err =
          UdpSocket::open_bound(multicast ? std::nullopt : bind_ip, port, multicast, &sock);
      !err.ok()) {
    std::string text = "listen udp4 " + bind_address_text(bind_ip, port) + ": " + err.text();
    out_->write_line(text + "\n");
    log_line(*log_, "exit relay core process, ", text);
    running.lower();
    return;
  }

  run_bound(sock, running);
}

void RelaySvr::run_bound(PacketSocket& socket, CompletionCounter& running) {
  counters_.up.set(1);
  Error err = serve(socket);
  counters_.up.set(0);
  log_line(*log_, "udp recv failed: ", err);
  log_line(*log_, "exit", index, "relay core process");
  socket.close();
  running.lower();  // the last act: start-up may end the process once every worker got here
}

Error RelaySvr::serve(PacketSocket& socket) {
  // Made at the first datagram and reused for the worker's whole life; forwards go out
  // straight from the receive slots.
  ReceiveBatch in(RELAY_DATAGRAM_MAX, kWorkerBatch);
  SendBatch forwards(kWorkerBatch);
  for (;;) {
    if (Error err = socket.receive_batch(in); !err.ok()) return err;
    for (size_t i = 0; i < in.count(); ++i) {
      handle_datagram(in.data(i), in.length(i), in.from(i), socket, forwards);
    }
    flush_forwards(socket, forwards);
  }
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
  log_one_within_budget(SuppressReason::kUnknownSender, "unknown packet, abort it");
}

void RelaySvr::log_one_within_budget(SuppressReason why, std::string_view line) {
  const int64_t now = clock_->now_ns();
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
  report_auth_request(decide_auth_request(buf, n, from), from, socket);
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

  AdmissionDecision d =
      admit(req, service_key_, from, RoomState{room_.nodes, room_.cur_room_id});
  r.result = d.result;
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
    now = clock_->now_ns();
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
  send_auth_response(r.result, socket, to);
  counters_.nodes.set(room_.nodes.size());
  put(r.after);
  if (r.budgeted && write) log_budget_.spent(now, written);
}

void RelaySvr::send_auth_response(int64_t result, PacketSocket& socket, const NodeAddr& to) {
  send_auth_response(result, auth_description(result), socket, to);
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
