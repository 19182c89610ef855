// handle_auth_request end to end in memory: decoding, the decision, the one answer and every
// log line in order, over a scripted socket.
#include <gtest/gtest.h>

#include "relay/relay_svr.hpp"
#include "relay/scripted_socket.hpp"
#include "support/memory_sinks.hpp"

namespace {

const NodeAddr kA = addr(1, 4000);
const NodeAddr kA2 = addr(1, 4444);  // node A after a NAT rebinding
const NodeAddr kB = addr(2, 4000);
const NodeAddr kC = addr(3, 4000);
// The refusal test searches the log for s3cret and S3CRET, and several datagrams spell the key out
// in their JSON, so a new key has to be changed there too.
constexpr const char* kKey = "s3cret-Key";

// The texts are pasted between JSON quotes without escaping. A test can thus pass a JSON escape
// through, such as a backslash and n in an ID, but a bare quote would break the object.
std::string request(std::string_view id, std::string_view room, std::string_view key = kKey,
                    int cmd = 1) {
  return control(R"({"cmd":)" + std::to_string(cmd) + R"(,"id":")" + std::string(id) +
                 R"(","key":")" + std::string(key) + R"(","roomid":")" + std::string(room) +
                 R"(","type":2})");
}

// A service driven through admission one datagram at a time.
struct Service {
  // svr takes log in its constructor and members are built in declaration order, so log has to
  // stay above it.
  MemoryLog log;
  RelaySvr svr{0, kKey, "127.0.0.1", 9000, log};
  ScriptedSocket sock;

  // Hands one control datagram to admission; returns the one answer it sent.
  std::string admit(const NodeAddr& from, const std::string& datagram) {
    // Answers and log lines start empty for each datagram, so a test sees only those of its last
    // call, while the room and table inside svr carry on from call to call.
    sock.sent.clear();
    log.clear();
    svr.handle_auth_request(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                            from, sock);
    EXPECT_EQ(sock.sent.size(), 1u) << "exactly one answer per control datagram";
    // EXPECT does not stop the function, so an unanswered datagram must leave before sent[0] is
    // read. ASSERT would need a function that returns void.
    if (sock.sent.empty()) return "";
    EXPECT_EQ(sock.sent[0].addr, from) << "the answer goes back to the sender";
    return sock.sent[0].bytes;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const RelayNode& n : svr.nodes()) out.push_back(n.id);
    return out;
  }
};

// Three decoding lines come first, then the two room lines and the outcome. The key is missing
// from both the map and the record, whose braces hold command, ID, room and type.
TEST(HandleAuthRequest, FirstNodeLogsEveryStepInOrder) {
  Service s;
  EXPECT_EQ(s.admit(kA, control(R"({"cmd":1,"id":"p1","key":"s3cret-Key","roomid":"r1","type":2})")),
            response(0));
  std::vector<std::string> want = {
      "map string:  map[cmd:1 id:p1 roomid:r1 type:2]",
      "a: {1 p1 r1 2}",
      "room_id: r1",
      "cur room id:   new node room id:  r1",
      "new roomid  r1 clean all nodes, old roomid  ",
      "check secret key success , add  p1",
  };
  EXPECT_EQ(s.log.lines(), want);
  ASSERT_EQ(s.svr.nodes().size(), 1u);
  EXPECT_EQ(s.svr.nodes()[0].type, 2);
  EXPECT_EQ(s.svr.nodes()[0].addr, kA);
  EXPECT_EQ(s.svr.cur_room_id(), "r1");
}

// With ID, room and type absent, the record prints as 1, two empty texts and 0, hence the three
// blanks between the numbers. The absent room equals the empty room a service starts with, so no
// switch happens and the node is simply added.
TEST(HandleAuthRequest, EmptyRoomOnFirstRequestLogsNoSwitch) {
  Service s;
  EXPECT_EQ(s.admit(kA, control(R"({"cmd":1,"key":"s3cret-Key"})")), response(0));
  std::vector<std::string> want = {"map string:  map[cmd:1]", "a: {1   0}", "room_id: ",
                                   "cur room id:   new node room id:  ",
                                   "check secret key success , add  "};
  EXPECT_EQ(s.log.lines(), want);
}

// Each row gets a fresh service whose two places are taken by a and b, then sends from kC. Result
// 1 means the datagram could not be parsed, 2 a wrong key or command, 3 a full room. A command
// sent as the text "1" parses but does not count as command 1, so it gets 2 even with the right
// key.
TEST(HandleAuthRequest, RefusalsAnswerAndChangeNothing) {
  struct Case {
    const char* name;
    std::string datagram;
    int want_result;
    std::string want_last_line;
  } cases[] = {
      {"marker byte alone", control(""), 1, "parse relay auth failed"},
      {"trailing zero byte", control(std::string(R"({"cmd":1})") + '\0'), 1,
       "parse relay auth failed"},
      {"second object", control(R"({"cmd":1}{})"), 1, "parse relay auth failed"},
      {"array at top", control("[1]"), 1, "parse relay auth failed"},
      {"huge number under unknown name", control(R"({"x":1e400})"), 1, "parse relay auth failed"},
      {"wrong key", request("c", "r1", "wrong"), 2, "input secret failed: "},
      {"key differs in case", request("c", "r1", "S3CRET-KEY"), 2, "input secret failed: "},
      {"key with trailing blank", request("c", "r1", "s3cret-Key "), 2, "input secret failed: "},
      {"cmd 2 with right key", request("c", "r1", kKey, 2), 2, "input secret failed: "},
      {"cmd as a string", control(R"({"cmd":"1","id":"c","key":"s3cret-Key","roomid":"r1"})"), 2,
       "input secret failed: "},
      {"null and empty object", control("null"), 2, "input secret failed: "},
      {"third node", request("c", "r1"), 3, "room r1 reached maximum capacity"},
      {"known ID from a new address while full", request("a", "r1"), 3,
       "room r1 reached maximum capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.admit(kA, request("a", "r1"));
    s.admit(kB, request("b", "r1"));
    EXPECT_EQ(s.admit(kC, c.datagram), response(c.want_result));
    ASSERT_FALSE(s.log.lines().empty());
    EXPECT_EQ(s.log.lines().back(), c.want_last_line);
    EXPECT_EQ(s.svr.cur_room_id(), "r1");
    EXPECT_EQ(s.ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.svr.nodes()[0].addr, kA);
    // The log was cleared before the refused datagram, so these are its lines alone. Two spellings
    // are searched because one row sends the key in capitals.
    for (const std::string& line : s.log.lines()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
    }
  }
}

// The map line hides the member KEY as well as key, and the absent type shows as 0 in the record.
TEST(HandleAuthRequest, WrongKeyStillLogsDecodingLinesWithoutAnyKey) {
  Service s;
  s.admit(kA, control(R"({"cmd":1,"id":"a","KEY":"guess-1","key":"guess-2","roomid":"r1"})"));
  std::vector<std::string> want = {"map string:  map[cmd:1 id:a roomid:r1]", "a: {1 a r1 0}",
                                   "room_id: r1", "input secret failed: "};
  EXPECT_EQ(s.log.lines(), want);
}

TEST(HandleAuthRequest, RoomSwitchEmptiesTableAndTakesServiceOver) {
  Service s;
  s.admit(kA, request("a", "r1"));
  s.admit(kB, request("b", "r1"));
  EXPECT_EQ(s.admit(kC, request("c", "R1")), response(0));  // letter case makes another room
  EXPECT_EQ(s.ids(), std::vector<std::string>{"c"});
  EXPECT_EQ(s.svr.cur_room_id(), "R1");
  EXPECT_FALSE(s.svr.is_admitted(kA));
  // Index 4 follows three decoding lines and the line that names both rooms.
  EXPECT_EQ(s.log.lines()[4], "new roomid  R1 clean all nodes, old roomid  r1");
}

TEST(HandleAuthRequest, SameIdReplacesAddressOnlyWhileThereIsRoom) {
  Service s;
  s.admit(kA, request("a", "r1"));
  EXPECT_EQ(s.admit(kA2, request("a", "r1")), response(0));
  ASSERT_EQ(s.ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.svr.nodes()[0].addr, kA2);
  EXPECT_FALSE(s.svr.is_admitted(kA));

  // Two requests without an ID match each other: the second replaces the first's address.
  Service t;
  t.admit(kA, control(R"({"cmd":1,"key":"s3cret-Key","roomid":"r"})"));
  t.admit(kB, control(R"({"cmd":1,"key":"s3cret-Key","roomid":"r"})"));
  ASSERT_EQ(t.svr.nodes().size(), 1u);
  EXPECT_EQ(t.svr.nodes()[0].addr, kB);
}

TEST(HandleAuthRequest, FillFailureIsLoggedAndAdmissionGoesOn) {
  Service s;
  EXPECT_EQ(s.admit(kA, control(R"({"cmd":1,"id":"a","key":"s3cret-Key","roomid":"r1","type":"x"})")),
            response(0));
  // The failure is logged between map and record. The text x cannot fill the numeric type, which
  // stays 0, yet the other fields are filled and the node is admitted.
  EXPECT_EQ(s.log.lines()[1], "decode relay auth request into its record failed");
  EXPECT_EQ(s.log.lines()[2], "a: {1 a r1 0}");
  ASSERT_EQ(s.svr.nodes().size(), 1u);
  EXPECT_EQ(s.svr.nodes()[0].type, 0);
}

// The C++ literal holds a backslash and n, which JSON decoding turns into a real newline in the
// ID; the room gets a carriage return the same way. The log has to write them back as visible
// escapes, as the last check spells out.
TEST(HandleAuthRequest, PeerTextsCannotForgeLogLines) {
  Service s;
  s.admit(kA, request("a\\nFAKE 2026/01/01 00:00:00 x", "r\\r1"));
  for (const std::string& line : s.log.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(s.log.lines().back(), "check secret key success , add  a\\nFAKE 2026/01/01 00:00:00 x");
}

}  // namespace
