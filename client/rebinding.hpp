// Rebinding recovery. The relay knows a node by its address. When this node's address changes
// while its room is full (a NAT mapping expired or was flushed, a router restarted), the relay
// keeps the old address in the room and refuses the node's next auth request with result code
// 3; as the relay has no way for a node to leave, the room stays locked against it. A node that
// was admitted in this run and then gets result code 3 therefore empties the room with an auth
// request for its own eviction room (a room switch drops every node), sent from a second
// socket, and at once joins its room again from its usual one (whose address the switch left
// out of the table, so the relay takes it as a new node and switches back); the other node
// returns at its next auth request. A node that was never admitted in this run does not do
// this: the full room may belong to others, so it exits and says why.
#pragma once

#include <string>
#include <string_view>

#include "client_options.hpp"
#include "client_socket.hpp"
#include "clock.hpp"
#include "exchange.hpp"

namespace relay_client {

// The auth requests a session sends, built beforehand (they carry the key).
struct SessionRequests {
  std::string join;   // for --room
  std::string evict;  // for the eviction room, when an old address of this node fills --room
  std::string evict_room;
};

enum class Recovery {
  kRecovered,   // this node is in its room again
  kRetryLater,  // no answer, or the room filled again: the next auth request tries again
  kRefused,     // the relay no longer admits this node
  kStopped,
  kFailed,
};

// Runs the recovery from `relay` (this node's usual socket), saying each step, from `start`
// (when the refusal came); `*ended` is when its last exchange ended. Datagrams that arrive
// meanwhile go to `events.other`.
Recovery recover_room(ClientSocket& relay, const ClientOptions& options,
                      const SessionRequests& requests, const ExchangeRules& rules,
                      const ExchangeEvents& events, Clock::time_point start,
                      Clock::time_point* ended);

}  // namespace relay_client
