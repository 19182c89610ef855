#include "relay/relay_svr.hpp"

#include <utility>

#include "platform/bind_address.hpp"
#include "platform/json.hpp"
#include "protocol/admission.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_decode.hpp"
#include "protocol/auth_response.hpp"

RelaySvr::RelaySvr(int64_t index, std::string service_key, std::string ip, int64_t port,
                   LogSink& log, OutputSink& out)
    : index(index),
      service_key(std::move(service_key)),
      ip(std::move(ip)),
      port(port),
      log_(&log),
      out_(&out) {}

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

void RelaySvr::run_bound(PacketSocket& c, CompletionCounter& running) {
  Error err = serve(c);
  log_line(*log_, "udp recv failed: ", err);
  log_line(*log_, "exit", index, "relay core process");
  c.close();
  running.lower();  // the last act: start-up may end the process once every worker got here
}

Error RelaySvr::serve(PacketSocket& c) {
  // One buffer for the worker's whole life; a data datagram is forwarded straight from it.
  uint8_t buf[RELAY_DATAGRAM_MAX];
  for (;;) {
    size_t n = 0;
    NodeAddr from;
    if (Error err = c.receive(buf, sizeof(buf), &n, &from); !err.ok()) return err;

    // A zero-length datagram has no first byte, so it cannot carry the marker: it is data,
    // forwarded as an empty datagram for an admitted node and dropped for anyone else. It
    // never reaches admission, which needs at least the marker byte.
    bool control = n > 0 && buf[0] == RELAY_MARKER;
    if (is_admitted(from)) {
      if (control) {
        send_auth_response(RELAY_RESULT_SUCCESS, RELAY_DESC_SUCCESS, c, from);
        log_line(*log_, "addr is valid , it's a dup auth request");
      } else if (const NodeAddr* other = partner_of(from)) {
        c.send_to(buf, n, *other);
      }
    } else if (control) {
      handle_auth_request(buf, n, from, c);
    } else {
      log_line(*log_, "unknown packet, abort it");
    }
  }
}

// Addresses compare in binary: equal address bytes and port are exactly equal text forms, and
// the data path must not format anything per datagram.
bool RelaySvr::is_admitted(const NodeAddr& a) const {
  for (const RelayNode& node : nodes) {
    if (node.addr == a) return true;
  }
  return false;
}

const NodeAddr* RelaySvr::partner_of(const NodeAddr& a) const {
  for (const RelayNode& node : nodes) {
    if (node.addr != a) return &node.addr;
  }
  return nullptr;
}

void RelaySvr::handle_auth_request(const uint8_t* buf, size_t n, const NodeAddr& from,
                                   PacketSocket& c) {
  // The JSON text is exactly the bytes after the marker; nothing beyond n is read.
  std::string_view text(reinterpret_cast<const char*>(buf) + 1, n - 1);
  json::Document doc;
  if (!read_auth_json(text, &doc).ok()) {
    // The reader's own description is not shown: it could quote the key being sent.
    send_auth_response(RELAY_RESULT_PARSE_FAILED, RELAY_DESC_PARSE_FAILED, c, from);
    log_line(*log_, "parse relay auth failed");
    return;
  }
  log_line(*log_, "map string: ", render_auth_map(doc));
  RelayAuthRequest req;
  if (!fill_auth_request(doc, &req)) {
    log_line(*log_, "decode relay auth request into its record failed");
  }
  log_line(*log_, "a:", render_auth_record(req));
  log_line(*log_, "room_id:", req.RoomID);

  const AdmissionDecision d = admit(req, service_key, from, RoomState{nodes, cur_room_id});
  for (const std::string& note : d.notes) log_->write_line(note);
  send_auth_response(d.result, auth_description(d.result), c, from);
  log_->write_line(d.outcome);
}

void RelaySvr::send_auth_response(int64_t ret, std::string_view msg, PacketSocket& c,
                                  const NodeAddr& to) {
  // The outcome is not looked at: a lost answer is like any lost UDP datagram, and the node
  // asks again.
  if (const std::string* datagram = prebuilt_auth_response(ret, msg)) {
    c.send_to(reinterpret_cast<const uint8_t*>(datagram->data()), datagram->size(), to);
    return;
  }
  const std::string datagram = encode_auth_response(RelayAuthResponse{RELAY_AUTH_RESPONSE, ret, std::string(msg)});
  c.send_to(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), to);
}
