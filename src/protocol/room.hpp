// The admission state of one service: its node table and its current room.
//
// Both belong to the service's worker and are touched by its thread alone; admission is the only
// writer. The table holds at most two nodes, all of the current room, with distinct IDs and
// distinct addresses; nodes leave it only through a room switch, which empties it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/node_addr.hpp"

// One admitted node, held by value in the node table.
// Every node of a table is of the service's current room (Room::cur_room_id).
struct RelayNode {
  int64_t type = 0;  // the node type from its auth request; read by nothing
  std::string id;    // the node's ID; admission finds a node again by it
  NodeAddr addr;     // where its datagrams come from and where the other's go
};

// A service's admission state, held by value.
struct Room {
  std::string cur_room_id;       // the current room; empty at creation
  std::vector<RelayNode> nodes;  // at most two, one room, distinct IDs and addresses
};

// A view of a service's admission state, for the admission decision.
struct RoomState {
  std::vector<RelayNode>& nodes;
  std::string& cur_room_id;
};
