#include "protocol/admission.hpp"

#include "platform/logger.hpp"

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

AdmissionDecision admit(const RelayAuthRequest& req, std::string_view service_key,
                        const NodeAddr& from, RoomState room) {
  AdmissionDecision d;
  // Both tests run whatever the first gives, and the answer is the same for either failure.
  const bool key_ok = keys_equal(req.Key, service_key);
  const bool cmd_ok = req.CMD == RELAY_AUTH_REQUEST;
  if (!(key_ok && cmd_ok)) {
    d.result = RELAY_RESULT_KEY_FAILED;
    d.outcome = log_body("input secret failed: ");
    return d;
  }

  d.notes.push_back(log_body("cur room id: ", room.cur_room_id, "new node room id: ", req.RoomID));
  if (room.cur_room_id != req.RoomID) {
    // A request for another room takes the service over; the nodes it removes are not told.
    d.notes.push_back(
        log_body("new roomid ", req.RoomID, "clean all nodes, old roomid ", room.cur_room_id));
    room.cur_room_id = req.RoomID;
    room.nodes.clear();
    d.room_switched = true;
  }

  // Capacity comes before the ID search: a known ID in a full room cannot move its address.
  if (room.nodes.size() >= 2) {
    d.result = RELAY_RESULT_FULL;
    d.outcome = log_body("room", room.cur_room_id, "reached maximum capacity");
    return d;
  }

  RelayNode* same_id = nullptr;
  for (RelayNode& node : room.nodes) {
    if (node.id == req.ID) {
      same_id = &node;
      break;
    }
  }
  if (same_id != nullptr) {
    same_id->addr = from;  // the node came back from a new address (a NAT rebinding)
  } else {
    room.nodes.push_back(RelayNode{req.Type, req.ID, from});
  }
  d.result = RELAY_RESULT_SUCCESS;
  d.outcome = log_body("check secret key success , add ", req.ID);
  return d;
}
