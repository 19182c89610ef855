// Admission: whether a node outside the node table may join the service, in which room.
//
// A plain decision over the room state: given a decoded auth request, the service key and the
// sender's address, it changes the table and the current room as the request earns and says
// what to answer and what to log. The caller (the worker that owns the socket) decodes the
// request, logs the decoding lines, calls admit(), then logs `notes`, sends the answer for
// `result`, and logs `outcome`, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/node_addr.hpp"
#include "protocol/auth.hpp"
#include "protocol/room.hpp"

struct AdmissionDecision {
  int64_t result = RELAY_RESULT_SUCCESS;  // the result code of the answer
  std::vector<std::string> notes;         // log line bodies that come before the answer
  std::string outcome;                    // the log line body that follows the answer
  bool room_switched = false;             // the request took the service to another room
};

// Decides on `req` from `from`, with the service key `service_key`. A refused request (result
// code 2 or 3) leaves `room` as it was; an admitted one may switch the room (emptying the
// table), then appends the node or moves its address.
AdmissionDecision admit(const RelayAuthRequest& req, std::string_view service_key,
                        const NodeAddr& from, RoomState room);
