// The admission decision over a room state, without a socket or a log: every row starts from a
// table and a current room, decides one request, and checks the answer, the lines to log and
// the state left behind.
#include "protocol/admission.hpp"

#include <gtest/gtest.h>

namespace {

const NodeAddr kA = NodeAddr::from_host(0x7F000001, 4000);
const NodeAddr kA2 = NodeAddr::from_host(0x7F000001, 4444);  // A after a NAT rebinding
const NodeAddr kB = NodeAddr::from_host(0x7F000002, 4000);
const NodeAddr kC = NodeAddr::from_host(0x7F000003, 4000);
// The capital K matters: the wrong-key row sends s3cret-key, so a comparison that ignored letter
// case would fail that row.
constexpr std::string_view kKey = "s3cret-Key";

// The defaults carry the right key and command, so a row spells out only what it varies. The
// record is filled by position and takes the key before the room, the reverse of the parameters
// here; both are strings, so a swap would still compile.
RelayAuthRequest request(std::string id, std::string room, std::string key = std::string(kKey),
                         int64_t cmd = RELAY_AUTH_REQUEST) {
  return RelayAuthRequest{cmd, std::move(id), std::move(key), std::move(room), RELAY_CONSUME};
}

// Starting nodes are RELAY_PRODUCT while request() asks as RELAY_CONSUME. Table leaves the type
// out, so the rows do not see this difference.
RelayNode node(std::string id, NodeAddr addr) {
  return RelayNode{RELAY_PRODUCT, std::move(id), addr};
}

struct Table {
  std::string room;
  std::vector<std::pair<std::string, NodeAddr>> nodes;  // ID and address, in table order
  friend bool operator==(const Table&, const Table&) = default;
};

Table table_of(const std::string& room, const std::vector<RelayNode>& nodes) {
  Table t{room, {}};
  for (const RelayNode& n : nodes) t.nodes.emplace_back(n.id, n.addr);
  return t;
}

// The rows also pin which check wins. A wrong key or command leaves no room note at all. A switch
// of room frees the places first, so c gets into R1 although r1 was full. Capacity, two nodes,
// goes before a matching ID, so a known ID in a full room is refused.
TEST(Admission, DecidesAndChangesTheRoomStateAsTheRequestEarns) {
  struct Case {
    const char* name;
    Table before;
    RelayAuthRequest req;
    NodeAddr from;
    int64_t want_result;
    std::vector<std::string> want_notes;
    std::string want_outcome;
    Table want_after;
  } cases[] = {
      {"first node of the first room switches from the empty room",
       {"", {}}, request("a", "r1"), kA, RELAY_RESULT_SUCCESS,
       {"cur room id:   new node room id:  r1", "new roomid  r1 clean all nodes, old roomid  "},
       "check secret key success , add  a", {"r1", {{"a", kA}}}},
      {"second node appended",
       {"r1", {{"a", kA}}}, request("b", "r1"), kB, RELAY_RESULT_SUCCESS,
       {"cur room id:  r1 new node room id:  r1"}, "check secret key success , add  b",
       {"r1", {{"a", kA}, {"b", kB}}}},
      {"same ID from a new address moves while there is room",
       {"r1", {{"a", kA}}}, request("a", "r1"), kA2, RELAY_RESULT_SUCCESS,
       {"cur room id:  r1 new node room id:  r1"}, "check secret key success , add  a",
       {"r1", {{"a", kA2}}}},
      {"third node refused, table kept",
       {"r1", {{"a", kA}, {"b", kB}}}, request("c", "r1"), kC, RELAY_RESULT_FULL,
       {"cur room id:  r1 new node room id:  r1"}, "room r1 reached maximum capacity",
       {"r1", {{"a", kA}, {"b", kB}}}},
      {"a known ID in a full room keeps its old address",
       {"r1", {{"a", kA}, {"b", kB}}}, request("a", "r1"), kA2, RELAY_RESULT_FULL,
       {"cur room id:  r1 new node room id:  r1"}, "room r1 reached maximum capacity",
       {"r1", {{"a", kA}, {"b", kB}}}},
      {"another room takes a full service over",
       {"r1", {{"a", kA}, {"b", kB}}}, request("c", "R1"), kC, RELAY_RESULT_SUCCESS,
       {"cur room id:  r1 new node room id:  R1", "new roomid  R1 clean all nodes, old roomid  r1"},
       "check secret key success , add  c", {"R1", {{"c", kC}}}},
      {"wrong key changes nothing",
       {"r1", {{"a", kA}}}, request("b", "r2", "s3cret-key"), kB, RELAY_RESULT_KEY_FAILED, {},
       "input secret failed: ", {"r1", {{"a", kA}}}},
      {"right key with the response command changes nothing",
       {"r1", {{"a", kA}}}, request("b", "r2", std::string(kKey), RELAY_AUTH_RESPONSE), kB,
       RELAY_RESULT_KEY_FAILED, {}, "input secret failed: ", {"r1", {{"a", kA}}}},
      {"a key with a trailing blank is another key",
       {"", {}}, request("a", "", std::string(kKey) + " "), kA, RELAY_RESULT_KEY_FAILED, {},
       "input secret failed: ", {"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // admit edits these two locals through RoomState and the last check reads them back, so they
    // are built anew for each row.
    std::vector<RelayNode> nodes;
    for (const auto& [id, addr] : c.before.nodes) nodes.push_back(node(id, addr));
    std::string room = c.before.room;
    const AdmissionDecision d = admit(c.req, kKey, c.from, RoomState{nodes, room});
    EXPECT_EQ(d.result, c.want_result);
    EXPECT_EQ(d.notes, c.want_notes);
    EXPECT_EQ(d.outcome, c.want_outcome);
    EXPECT_EQ(table_of(room, nodes), c.want_after);
  }
}

TEST(Admission, AnAppendedNodeCarriesTheRequestsType) {
  std::vector<RelayNode> nodes;
  std::string room = "r";
  const AdmissionDecision d = admit(request("a", "r"), kKey, kA, RoomState{nodes, room});
  ASSERT_EQ(d.result, RELAY_RESULT_SUCCESS);
  // ASSERT ends the test here, because nodes[0] would be out of range on an empty table.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].type, RELAY_CONSUME);
  EXPECT_EQ(room, "r");
}

}  // namespace
