// Admission: whether a node outside the node table may join the service, in which room.
#include <string_view>

#include "platform/json.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_decode.hpp"
#include "relay/relay_svr.hpp"

namespace {

// Compares the presented key with the service key without an early exit on the first
// differing byte, so the time taken does not tell a node how much of its guess was right.
bool keys_equal(std::string_view presented, std::string_view secret) {
  size_t n = presented.size() > secret.size() ? presented.size() : secret.size();
  unsigned diff = presented.size() != secret.size() ? 1u : 0u;
  for (size_t i = 0; i < n; ++i) {
    unsigned a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    unsigned b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0u;
    diff |= a ^ b;
  }
  return diff == 0;
}

}  // namespace

void RelaySvr::handleAuthRequest(const uint8_t* buf, size_t n, const NodeAddr& from,
                                 PacketSocket& c) {
  // The JSON text is exactly the bytes after the marker; nothing beyond n is read.
  std::string_view text(reinterpret_cast<const char*>(buf) + 1, n - 1);
  json::Document doc;
  if (!read_auth_json(text, &doc).ok()) {
    // The reader's own description is not shown: it could quote the key being sent.
    sendAuthResponse(RELAY_RESULT_PARSE_FAILED, RELAY_DESC_PARSE_FAILED, c, from);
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

  // Both tests run whatever the first gives, and the answer is the same for either failure.
  bool key_ok = keys_equal(req.Key, secert_key);
  bool cmd_ok = req.CMD == RELAY_AUTH_REQUEST;
  if (!(key_ok && cmd_ok)) {
    sendAuthResponse(RELAY_RESULT_KEY_FAILED, RELAY_DESC_KEY_FAILED, c, from);
    log_line(*log_, "input secret failed: ");
    return;
  }

  log_line(*log_, "cur room id: ", cur_room_id, "new node room id: ", req.RoomID);
  if (cur_room_id != req.RoomID) {
    // A request for another room takes the service over; the nodes it removes are not told.
    log_line(*log_, "new roomid ", req.RoomID, "clean all nodes, old roomid ", cur_room_id);
    cur_room_id = req.RoomID;
    nodes.clear();
  }

  // Capacity comes before the ID search: a known ID in a full room cannot move its address.
  if (nodes.size() >= 2) {
    sendAuthResponse(RELAY_RESULT_FULL, RELAY_DESC_FULL, c, from);
    log_line(*log_, "room", cur_room_id, "reached maximum capacity");
    return;
  }

  RelayNode* same_id = nullptr;
  for (RelayNode& node : nodes) {
    if (node.ID == req.ID) {
      same_id = &node;
      break;
    }
  }
  if (same_id != nullptr) {
    same_id->addr = from;  // the node came back from a new address (a NAT rebinding)
  } else {
    nodes.push_back(RelayNode{req.Type, req.ID, from, req.RoomID});
  }

  sendAuthResponse(RELAY_RESULT_SUCCESS, RELAY_DESC_SUCCESS, c, from);
  log_line(*log_, "check secret key success , add ", req.ID);
}
