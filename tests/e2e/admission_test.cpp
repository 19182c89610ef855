// Admission as its peers and the log see it: decoding of auth requests, the answers with their
// result codes, the log lines of each step, room switches, capacity and address replacement.
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// These texts are compared as written, so their odd spacing, such as the blank before the comma,
// is part of what the tests expect.
const std::string kDupAuth = "addr is valid , it's a dup auth request";
const std::string kUnknown = "unknown packet, abort it";
const std::string kParseFailed = "parse relay auth failed";
// Ends in a blank with nothing after it, as the refused key is not shown. The same line is
// expected for a wrong key and for a wrong command.
const std::string kKeyRefused = "input secret failed: ";

// JSON of the service key, for request texts written out by hand.
const std::string kKeyJson = "\"s3cr3t-KEY\"";

// Two blanks follow the colon here, but one in record_line and room_line.
std::string map_line(const std::string& map) { return "map string:  " + map; }
std::string record_line(const std::string& record) { return "a: " + record; }
std::string room_line(const std::string& room) { return "room_id: " + room; }
// An empty current room leaves the prefix's two blanks plus the one before "new", as in "cur room
// id:   new node room id:  r1".
std::string rooms_line(const std::string& current, const std::string& requested) {
  return "cur room id:  " + current + " new node room id:  " + requested;
}
// Takes the new room first, the reverse of rooms_line: a request for r2 while r1 is current gives
// rooms_line("r1", "r2") and then switch_line("r2", "r1"). All the arguments are strings, so a
// swapped pair would still compile.
std::string switch_line(const std::string& to, const std::string& from) {
  return "new roomid  " + to + " clean all nodes, old roomid  " + from;
}
std::string added_line(const std::string& id) { return "check secret key success , add  " + id; }
// Expected in place of added_line when the room already holds two nodes.
std::string full_line(const std::string& room) {
  return "room " + room + " reached maximum capacity";
}

// The lines of a request that a fresh service (current room empty) admits.
std::vector<std::string> first_admission(const std::string& map, bool fill_failure,
                                         const std::string& record, const std::string& room,
                                         const std::string& id) {
  std::vector<std::string> lines = {map_line(map)};
  // A member of the wrong type adds one line after the map. kAnyLine holds its place without
  // pinning the wording, and the request goes on with a zero or empty value for that member.
  if (fill_failure) lines.push_back(kAnyLine);
  lines.push_back(record_line(record));
  lines.push_back(room_line(room));
  lines.push_back(rooms_line("", room));
  // With an empty requested room the current and the new room are equal, so no switch is logged.
  // The rows with a null or absent roomid rest on this.
  if (!room.empty()) lines.push_back(switch_line(room, ""));
  lines.push_back(added_line(id));
  return lines;
}

// The lines of a request refused for its key or command.
std::vector<std::string> refusal(const std::string& map, bool fill_failure,
                                 const std::string& record, const std::string& room) {
  // There is no rooms_line among these: a refusal comes before the requested room is compared with
  // the current one, so a refused request cannot cause a switch.
  std::vector<std::string> lines = {map_line(map)};
  if (fill_failure) lines.push_back(kAnyLine);
  lines.push_back(record_line(record));
  lines.push_back(room_line(room));
  lines.push_back(kKeyRefused);
  return lines;
}

// A request of exactly `total` bytes, marker included, padded by an extra member "pad".
const std::string kPadHead =
    R"({"cmd":1,"id":"a","key":"s3cr3t-KEY","roomid":"r1","type":1,"pad":")";
const std::string kPadTail = "\"}";
// The 1 is the marker byte that control puts in front. With a head of 67 bytes and a tail of 2, a
// total of 1500 leaves 1430 bytes of padding. A total below 70 would wrap around, as size_t has no
// negative values.
size_t pad_length(size_t total) { return total - 1 - kPadHead.size() - kPadTail.size(); }
std::string padded_request(size_t total) {
  return control(kPadHead + std::string(pad_length(total), 'p') + kPadTail);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own service, an
// empty table and an empty current room. The two helpers below tie what a peer receives to what
// the log says about it.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ready()) << svc_.server().err(); }
  void TearDown() override { svc_.finish(); }

  ServerProcess& server() { return svc_.server(); }

  // Sends `request` from `node`, expects `answer`, waits for the last expected line and
  // compares every line that the request produced.
  ::testing::AssertionResult exchange(const UdpNode& node, const std::string& request,
                                      const std::string& answer,
                                      const std::vector<std::string>& lines) {
    // Taken before the datagram leaves, so that lines written for earlier requests stay out of the
    // comparison and the first line of this one is not missed.
    const size_t mark = server().log_mark();
    ::testing::AssertionResult answered = svc_.expect_answer(node, request, answer);
    // A missing or different answer is reported as it is, without looking at the log.
    if (!answered) return answered;
    // The answer can reach the node before the log lines have been collected, so the last expected
    // line is waited for; the earlier ones are in front of it by then. With no expected lines, or
    // with kAnyLine as the last, there is no text to wait for.
    if (!lines.empty() && lines.back() != kAnyLine &&
        !server().wait_for_log(lines.back(), kMustHappen, mark)) {
      return ::testing::AssertionFailure()
             << "no line \"" << printable(lines.back()) << "\"; log since the request:\n"
             << server().err().substr(0, 4000);
    }
    return bodies_match(server().log_bodies_since(mark), lines);
  }

  // Sends a data datagram from a sender outside the table and expects its drop line.
  ::testing::AssertionResult dropped_as_unknown(const UdpNode& node) {
    const size_t mark = server().log_mark();
    // The table decides what becomes of a data datagram: between admitted nodes it is relayed, and
    // from a sender outside the table it is dropped with kUnknown. The drop line therefore proves
    // that the node is not admitted.
    node.send_to(svc_.port(), "data");
    if (!server().wait_for_log(kUnknown, kMustHappen, mark)) {
      return ::testing::AssertionFailure() << "no \"" << kUnknown << "\" for port " << node.port();
    }
    return bodies_match(server().log_bodies_since(mark), {kUnknown});
  }

  RunningService svc_;
};

// ---- accepted requests: what they decode to and how the log shows it --------------------

struct AcceptCase {
  // Also becomes part of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string json;  // after the marker byte
  std::vector<std::string> lines;
};

// GoogleTest finds this function through the argument's namespace and prints the row's name;
// without it a struct like this would be shown as a dump of its bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

const AcceptCase kAccepted[] = {
    {"plain", R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":2})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:2]", false, "{1 p1 r1 2}", "r1", "p1")},
    {"names_in_capitals", R"({"CMD":1,"ID":"p1","KEY":"s3cr3t-KEY","ROOMID":"r1","TYPE":1})",
     first_admission("map[CMD:1 ID:p1 ROOMID:r1 TYPE:1]", false, "{1 p1 r1 1}", "r1", "p1")},
    {"names_in_mixed_case_and_kelvin_sign",
     R"({"Cmd":1,"iD":"p1","\u212Aey":"s3cr3t-KEY","RoomId":"r1","tYpE":1})",
     first_admission("map[Cmd:1 RoomId:r1 iD:p1 tYpE:1]", false, "{1 p1 r1 1}", "r1", "p1")},
    {"white_space_around",
     " \t\r\n{\"cmd\":1,\"id\":\"p1\",\"key\":" + kKeyJson +
         ",\"roomid\":\"r1\",\"type\":1}\r\n\t ",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:1]", false, "{1 p1 r1 1}", "r1", "p1")},
    {"numbers_truncate_toward_zero",
     R"({"cmd":1.9,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":-1.9})",
     first_admission("map[cmd:1.9 id:p1 roomid:r1 type:-1.9]", false, "{1 p1 r1 -1}", "r1",
                     "p1")},
    {"number_forms",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":1e6,"a":1.5e-05,"b":1e-400,)"
     R"("c":123456,"d":0.0001,"e":0.00001,"f":100000000000000000000,"g":-2.5E+3})",
     first_admission(
         "map[a:1.5e-05 b:0 c:123456 cmd:1 d:0.0001 e:1e-05 f:1e+20 g:-2500 id:p1 roomid:r1 "
         "type:1e+06]",
         false, "{1 p1 r1 1000000}", "r1", "p1")},
    {"type_out_of_range", R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":1e19})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:1e+19]", false,
                     "{1 p1 r1 -9223372036854775808}", "r1", "p1")},
    {"any_type_is_taken", R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":7})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:7]", false, "{1 p1 r1 7}", "r1", "p1")},
    {"nested_values_are_passed_over",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":1,)"
     R"("z":[1,"x",true,false,null,{"b":2,"a":1.5},[]],"y":{},"w":null,"keys":"k"})",
     first_admission(
         "map[cmd:1 id:p1 keys:k roomid:r1 type:1 w:<nil> y:map[] "
         "z:[1 x true false <nil> map[a:1.5 b:2] []]]",
         false, "{1 p1 r1 1}", "r1", "p1")},
    {"last_duplicate_wins",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r0","type":1,"roomid":"r1"})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:1]", false, "{1 p1 r1 1}", "r1", "p1")},
    {"exact_name_comes_first",
     R"({"id":"lower","ID":"exact","cmd":1,"key":"s3cr3t-KEY","roomid":"r1","type":1})",
     first_admission("map[ID:exact cmd:1 id:lower roomid:r1 type:1]", false, "{1 exact r1 1}",
                     "r1", "exact")},
    {"null_room_joins_the_empty_room",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":null,"type":1})",
     first_admission("map[cmd:1 id:p1 roomid:<nil> type:1]", false, "{1 p1  1}", "", "p1")},
    {"absent_room_joins_the_empty_room", R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","type":1})",
     first_admission("map[cmd:1 id:p1 type:1]", false, "{1 p1  1}", "", "p1")},
    {"absent_id_and_type", R"({"cmd":1,"key":"s3cr3t-KEY","roomid":"r1"})",
     first_admission("map[cmd:1 roomid:r1]", false, "{1  r1 0}", "r1", "")},
    {"type_as_string_fails_alone",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":"2"})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:2]", true, "{1 p1 r1 0}", "r1", "p1")},
    {"type_as_boolean_fails_alone",
     R"({"cmd":1,"id":"p1","key":"s3cr3t-KEY","roomid":"r1","type":true})",
     first_admission("map[cmd:1 id:p1 roomid:r1 type:true]", true, "{1 p1 r1 0}", "r1", "p1")},
    {"id_as_number_fails_alone", R"({"cmd":1,"id":5,"key":"s3cr3t-KEY","roomid":"r1","type":1})",
     first_admission("map[cmd:1 id:5 roomid:r1 type:1]", true, "{1  r1 1}", "r1", "")},
    {"unicode_escapes",
     R"({"cmd":1,"id":"\u00e9\ud83d\ude00","key":"s3cr3t-KEY","roomid":"r\u0031","type":1})",
     first_admission("map[cmd:1 id:\xC3\xA9\xF0\x9F\x98\x80 roomid:r1 type:1]", false,
                     "{1 \xC3\xA9\xF0\x9F\x98\x80 r1 1}", "r1", "\xC3\xA9\xF0\x9F\x98\x80")},
    {"invalid_utf8_and_lone_surrogate",
     "{\"cmd\":1,\"id\":\"a\xFF\x62\",\"key\":" + kKeyJson +
         ",\"roomid\":\"\\ud800r\",\"type\":1}",
     first_admission("map[cmd:1 id:a\xEF\xBF\xBD\x62 roomid:\xEF\xBF\xBDr type:1]", false,
                     "{1 a\xEF\xBF\xBD\x62 \xEF\xBF\xBDr 1}", "\xEF\xBF\xBDr",
                     "a\xEF\xBF\xBD\x62")},
    {"zero_character_in_id",
     R"({"cmd":1,"id":"a\u0000b","key":"s3cr3t-KEY","roomid":"r1","type":1})",
     // Shown escaped, as every control byte but TAB in a logged text.
     first_admission("map[cmd:1 id:a\\x00b roomid:r1 type:1]", false, "{1 a\\x00b r1 1}", "r1",
                     "a\\x00b")},
};

class Accepted : public Admission, public ::testing::WithParamInterface<AcceptCase> {};

// The second exchange proves the entry in the table: an empty object from a sender that is not
// admitted gets kAuthKeyFailed, as a row of kRefused shows, whereas here it is answered with
// success and logged as a repeated request.
TEST_P(Accepted, AnswersSuccessAndLogsEachStep) {
  const AcceptCase& c = GetParam();
  UdpNode node;
  EXPECT_TRUE(exchange(node, control(c.json), kAuthSuccess, c.lines));
  // It is in the table now: its next control datagram is not read.
  EXPECT_TRUE(exchange(node, control("{}"), kAuthSuccess, {kDupAuth}));
}

INSTANTIATE_TEST_SUITE_P(Decode, Accepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepted edge of the length limit. The row "cut_after_1500_bytes" sends one byte more, loses
// its closing brace to the cut and no longer parses.
TEST_F(Admission, RequestOfExactly1500BytesIsReadWhole) {
  UdpNode node;
  const std::string request = padded_request(1500);
  // Byte order puts pad between id and roomid, although the request has it last. Calling
  // pad_length with the same total gives the same 1430 letters as in the request.
  const std::string map =
      "map[cmd:1 id:a pad:" + std::string(pad_length(1500), 'p') + " roomid:r1 type:1]";
  EXPECT_TRUE(exchange(node, request, kAuthSuccess,
                       first_admission(map, false, "{1 a r1 1}", "r1", "a")));
}

// ---- refused requests: nothing changes -----------------------------------------------------

const std::string kRequestR2 = R"({"cmd":1,"id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1})";

struct RefusalCase {
  const char* name;
  // The whole datagram with its marker byte, unlike AcceptCase::json, so that a row can also send
  // the marker alone.
  std::string datagram;
  // Tells two kinds of refusal apart: kAuthParseFailed when the text is not taken as a request,
  // and kAuthKeyFailed when it was read but its key or command does not fit.
  const std::string* answer;
  std::vector<std::string> lines;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The reading rules themselves are pinned by the decoding unit tables; the syntax rows here prove
// the wiring: the marker alone, a zero byte that is not an end, an array, a huge number under a
// name no member takes (the auth reading refuses infinities), and the cut at 1500 bytes.
const RefusalCase kRefused[] = {
    {"marker_alone", control(""), &kAuthParseFailed, {kParseFailed}},
    {"zero_byte_after_object", control(kRequestR2 + std::string(1, '\0')), &kAuthParseFailed,
     {kParseFailed}},
    {"array", control("[" + kRequestR2 + "]"), &kAuthParseFailed, {kParseFailed}},
    {"huge_number_under_unknown_name",
     control(R"({"cmd":1,"id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1,"n":1e400})"),
     &kAuthParseFailed,
     {kParseFailed}},
    {"cut_after_1500_bytes", padded_request(1501), &kAuthParseFailed, {kParseFailed}},
    {"wrong_key", auth_request("wrong-key", "x", "r2"), &kAuthKeyFailed,
     refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_in_other_case", auth_request("s3cr3t-key", "x", "r2"), &kAuthKeyFailed,
     refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_with_trailing_blank", auth_request("s3cr3t-KEY ", "x", "r2"), &kAuthKeyFailed,
     refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_prefix", auth_request("s3cr3t-KE", "x", "r2"), &kAuthKeyFailed,
     refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_absent", control(R"({"cmd":1,"id":"x","roomid":"r2","type":1})"), &kAuthKeyFailed,
     refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_null", control(R"({"cmd":1,"id":"x","key":null,"roomid":"r2","type":1})"),
     &kAuthKeyFailed, refusal("map[cmd:1 id:x roomid:r2 type:1]", false, "{1 x r2 1}", "r2")},
    {"key_as_number", control(R"({"cmd":1,"id":"x","key":7,"roomid":"r2","type":1})"),
     &kAuthKeyFailed, refusal("map[cmd:1 id:x roomid:r2 type:1]", true, "{1 x r2 1}", "r2")},
    {"response_command", auth_request(kServiceKey, "x", "r2", 1, 2), &kAuthKeyFailed,
     refusal("map[cmd:2 id:x roomid:r2 type:1]", false, "{2 x r2 1}", "r2")},
    {"command_absent", control(R"({"id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1})"),
     &kAuthKeyFailed, refusal("map[id:x roomid:r2 type:1]", false, "{0 x r2 1}", "r2")},
    {"command_as_string",
     control(R"({"cmd":"1","id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1})"),
     &kAuthKeyFailed, refusal("map[cmd:1 id:x roomid:r2 type:1]", true, "{0 x r2 1}", "r2")},
    {"command_as_boolean",
     control(R"({"cmd":true,"id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1})"),
     &kAuthKeyFailed, refusal("map[cmd:true id:x roomid:r2 type:1]", true, "{0 x r2 1}", "r2")},
    {"exact_command_name_first",
     control(R"({"CMD":2,"cmd":1,"id":"x","key":"s3cr3t-KEY","roomid":"r2","type":1})"),
     &kAuthKeyFailed,
     refusal("map[CMD:2 cmd:1 id:x roomid:r2 type:1]", false, "{2 x r2 1}", "r2")},
    {"command_below_one", control(R"({"cmd":0.9,"id":"x","key":"s3cr3t-KEY","roomid":"r2"})"),
     &kAuthKeyFailed, refusal("map[cmd:0.9 id:x roomid:r2]", false, "{0 x r2 0}", "r2")},
    {"null", control("null"), &kAuthKeyFailed, refusal("map[]", false, "{0   0}", "")},
    {"empty_object", control(" {} "), &kAuthKeyFailed, refusal("map[]", false, "{0   0}", "")},
};

class Refused : public Admission, public ::testing::WithParamInterface<RefusalCase> {};

// Each row runs against a room that already has one node, and the same follow-up steps then show
// that the refused request changed neither the table nor the current room.
TEST_P(Refused, AnswersWithCodeAndLeavesTableAndRoom) {
  const RefusalCase& c = GetParam();
  // The near-miss keys that some rows send are registered as secrets as well, before any datagram
  // goes out.
  for (const char* key : {"wrong-key", "s3cr3t-key", "s3cr3t-KE"}) svc_.add_secret(key);
  UdpNode a;
  UdpNode b;
  UdpNode x;
  // Gives the refused request something to disturb. Most rows ask for r2, so a room switched
  // before the key was checked would throw this node out.
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));

  EXPECT_TRUE(exchange(x, c.datagram, *c.answer, c.lines));

  // The sender was not added, the room is still r1 and a is still its only node.
  EXPECT_TRUE(dropped_as_unknown(x));
  // The admission of b shows two things: rooms_line("r1", "r1") without a switch line means that
  // r1 is still current, and success means that x takes up no place, since a and x together would
  // have filled the room.
  EXPECT_TRUE(exchange(b, auth_request(kServiceKey, "b", "r1"), kAuthSuccess,
                       {map_line("map[cmd:1 id:b roomid:r1 type:1]"), record_line("{1 b r1 1}"),
                        room_line("r1"), rooms_line("r1", "r1"), added_line("b")}));
  // The datagram can only reach b if a is still in the table, so this rules out that the refusal
  // removed it.
  EXPECT_TRUE(svc_.expect_relayed(a, b, "pair intact"));
  EXPECT_TRUE(receives_nothing(x));
}

INSTANTIATE_TEST_SUITE_P(Decode, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- capacity, address replacement, room switch --------------------------------------------

TEST_F(Admission, FirstNodeLogsStepsAndSwitchFromEmptyRoom) {
  UdpNode a;
  // Written out as literals instead of through map_line and the other helpers, so the helpers'
  // spacing is checked against fixed texts here. Note the three blanks after "cur room id:" and
  // the two at the end of the switch line, both due to the empty old room.
  EXPECT_TRUE(exchange(a, auth_request(kServiceKey, "a", "r1"), kAuthSuccess,
                       {"map string:  map[cmd:1 id:a roomid:r1 type:1]", "a: {1 a r1 1}",
                        "room_id: r1", "cur room id:   new node room id:  r1",
                        "new roomid  r1 clean all nodes, old roomid  ",
                        "check secret key success , add  a"}));
  UdpNode b;
  // Type 2 shows in the map and the record but alters none of the steps. As r1 is already current,
  // no switch line appears.
  EXPECT_TRUE(exchange(b, auth_request(kServiceKey, "b", "r1", 2), kAuthSuccess,
                       {"map string:  map[cmd:1 id:b roomid:r1 type:2]", "a: {1 b r1 2}",
                        "room_id: r1", "cur room id:  r1 new node room id:  r1",
                        "check secret key success , add  b"}));
}

// A full room refuses a third node, and a known ID from a new address alike: the answer, the
// lines, and the pair relaying as before while the newcomer is dropped and hears nothing.
TEST_F(Admission, FullRoomRefusesNewcomers) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  // The two cases differ in whether the ID is already in the table. Both must fail alike, which
  // shows that the capacity check comes before a known ID could be moved to a new address.
  struct Case {
    const char* what;
    const char* id;
  } cases[] = {
      {"a third node", "c"},
      {"a known ID from a new address (the entry keeps its old address)", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so that each case has a socket of its own and nothing received in
    // the first is left over for the second.
    UdpNode newcomer;
    const std::string id = c.id;
    EXPECT_TRUE(exchange(newcomer, auth_request(kServiceKey, id, "r1"), kAuthCapacityFull,
                         {map_line("map[cmd:1 id:" + id + " roomid:r1 type:1]"),
                          record_line("{1 " + id + " r1 1}"), room_line("r1"),
                          rooms_line("r1", "r1"), full_line("r1")}));
    EXPECT_TRUE(dropped_as_unknown(newcomer));
    EXPECT_TRUE(svc_.expect_relayed(a, b, "ab"));
    // For the second case this is the telling direction: had the entry for "a" taken the
    // newcomer's address, b's datagram would have gone there and not to a.
    EXPECT_TRUE(svc_.expect_relayed(b, a, "ba"));
    EXPECT_TRUE(receives_nothing(newcomer));
  }
}

TEST_F(Admission, KnownIdFromNewAddressReplacesLoneNode) {
  UdpNode a;
  UdpNode a_moved;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  // The room holds one node, so there is space and the entry passes to the new address. The lines
  // are those of an ordinary admission without a switch; none of them tells that an address was
  // replaced.
  EXPECT_TRUE(exchange(a_moved, auth_request(kServiceKey, "a", "r1"), kAuthSuccess,
                       {map_line("map[cmd:1 id:a roomid:r1 type:1]"), record_line("{1 a r1 1}"),
                        room_line("r1"), rooms_line("r1", "r1"), added_line("a")}));
  EXPECT_TRUE(dropped_as_unknown(a)) << "the old address is no longer admitted";
  // Still one node: a second one fits.
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  // Both directions are needed: this one shows that datagrams from the new address are accepted,
  // the next that datagrams for the entry are sent there too.
  EXPECT_TRUE(svc_.expect_relayed(a_moved, b, "new address"));
  EXPECT_TRUE(svc_.expect_relayed(b, a_moved, "reaches the new address"));
  EXPECT_TRUE(receives_nothing(a));
}

TEST_F(Admission, RequestsWithoutIdShareOneEntry) {
  UdpNode first;
  UdpNode second;
  UdpNode c;
  // Without an id member the ID reads as empty, which shows as the doubled blank in "{1  r1 1}".
  const std::string no_id = control(R"({"cmd":1,"key":"s3cr3t-KEY","roomid":"r1","type":1})");
  EXPECT_TRUE(exchange(first, no_id, kAuthSuccess,
                       first_admission("map[cmd:1 roomid:r1 type:1]", false, "{1  r1 1}", "r1",
                                       "")));
  // The empty ID is looked up like any other, so the second sender takes over the first one's
  // entry, just as in KnownIdFromNewAddressReplacesLoneNode.
  EXPECT_TRUE(exchange(second, no_id, kAuthSuccess,
                       {map_line("map[cmd:1 roomid:r1 type:1]"), record_line("{1  r1 1}"),
                        room_line("r1"), rooms_line("r1", "r1"), added_line("")}));
  ASSERT_TRUE(svc_.admit(c, "c", "r1")) << "the empty ID matched: one node only";
  EXPECT_TRUE(svc_.expect_relayed(second, c, "from the second"));
  EXPECT_TRUE(svc_.expect_relayed(c, second, "to the second"));
  // The first sender lost its place when the second took the entry over, although neither gave an
  // ID.
  EXPECT_TRUE(dropped_as_unknown(first));
}

TEST_F(Admission, RequestForAnotherRoomTakesTheServiceOver) {
  UdpNode a;
  UdpNode b;
  UdpNode d;
  UdpNode e;
  // r1 is filled with two nodes first, to show that the capacity of the old room does not count
  // against a request for another one.
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  // A full r1 does not refuse d: the differing room is noticed first, the switch clears the table,
  // and d becomes the first node of r2.
  EXPECT_TRUE(exchange(d, auth_request(kServiceKey, "d", "r2"), kAuthSuccess,
                       {map_line("map[cmd:1 id:d roomid:r2 type:1]"), record_line("{1 d r2 1}"),
                        room_line("r2"), rooms_line("r1", "r2"), switch_line("r2", "r1"),
                        added_line("d")}));
  // The former pair is out, and nobody hears of them.
  EXPECT_TRUE(dropped_as_unknown(a));
  EXPECT_TRUE(dropped_as_unknown(b));
  // The two checks above sent data from a and from b. These three make sure that it was dropped
  // and reached neither the former partner nor the new node d.
  EXPECT_TRUE(receives_nothing(a));
  EXPECT_TRUE(receives_nothing(b));
  EXPECT_TRUE(receives_nothing(d));

  // d is the only node: a second node of r2 fits without another switch.
  EXPECT_TRUE(exchange(e, auth_request(kServiceKey, "e", "r2"), kAuthSuccess,
                       {map_line("map[cmd:1 id:e roomid:r2 type:1]"), record_line("{1 e r2 1}"),
                        room_line("r2"), rooms_line("r2", "r2"), added_line("e")}));
  // Relaying in both directions shows that the emptied table was filled again with usable
  // addresses for d and e.
  EXPECT_TRUE(svc_.expect_relayed(d, e, "de"));
  EXPECT_TRUE(svc_.expect_relayed(e, d, "ed"));

  // A removed node goes through admission again, and takes the service back.
  EXPECT_TRUE(exchange(a, auth_request(kServiceKey, "a", "r1"), kAuthSuccess,
                       {map_line("map[cmd:1 id:a roomid:r1 type:1]"), record_line("{1 a r1 1}"),
                        room_line("r1"), rooms_line("r2", "r1"), switch_line("r1", "r2"),
                        added_line("a")}));
  // The switch back to r1 works like the first one: r2 was full, and both of its nodes lose their
  // places at once.
  EXPECT_TRUE(dropped_as_unknown(d));
  EXPECT_TRUE(dropped_as_unknown(e));
  EXPECT_TRUE(receives_nothing(d));
  EXPECT_TRUE(receives_nothing(e));
}

TEST_F(Admission, RoomsDifferingInCaseAreDifferentRooms) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  // If case were ignored, b would join a in the same room and no switch line would appear. Here
  // the line is expected, and a is out of the table afterwards.
  EXPECT_TRUE(exchange(b, auth_request(kServiceKey, "b", "R1"), kAuthSuccess,
                       {map_line("map[cmd:1 id:b roomid:R1 type:1]"), record_line("{1 b R1 1}"),
                        room_line("R1"), rooms_line("r1", "R1"), switch_line("R1", "r1"),
                        added_line("b")}));
  EXPECT_TRUE(dropped_as_unknown(a));
}

// ---- peer texts cannot forge log lines ------------------------------------------------------

TEST_F(Admission, LineBreaksInPeerTextsAreWrittenAsEscapes) {
  UdpNode a;
  // The doubled backslashes make this the form shown in the log, a backslash followed by a letter.
  // The request's raw literal holds JSON escapes instead, which decode to a real line feed and
  // carriage return before the service writes the text.
  const std::string shown_id = "x\\n2024/01/01 00:00:00 forged\\r";
  EXPECT_TRUE(exchange(
      a,
      control(R"({"cmd":1,"id":"x\n2024/01/01 00:00:00 forged\r","key":"s3cr3t-KEY",)"
              R"("roomid":"r\n1","type":1,"n\ne":"v\rw"})"),
      kAuthSuccess,
      first_admission("map[cmd:1 id:" + shown_id + " n\\ne:v\\rw roomid:r\\n1 type:1]", false,
                      "{1 " + shown_id + " r\\n1 1}", "r\\n1", shown_id)));
  // The wrong-key path shows the request's texts too.
  UdpNode b;
  // Registered in both forms, with a real line break and with the escape, because the log would
  // show the second if it showed the key at all.
  svc_.add_secret("wrong\nkey");
  svc_.add_secret("wrong\\nkey");
  // Asks for the room that a is in, so the refusal can only come from the key. The id ends in a
  // line break, which must not end the log line early.
  EXPECT_TRUE(exchange(b, auth_request("wrong\nkey", "y\n", "r\n1"), kAuthKeyFailed,
                       refusal("map[cmd:1 id:y\\n roomid:r\\n1 type:1]", false, "{1 y\\n r\\n1 1}",
                               "r\\n1")));
  // No line of the log is one that a peer wrote.
  for (const std::string& body : server().log_bodies()) {
    // An ID written unescaped would start a new line with "2024/01/01 00:00:00 forged"; behind the
    // date and time, the body of that line would begin with "forged".
    EXPECT_FALSE(body.starts_with("forged")) << printable(body);
  }
}

// A service whose key is empty, or not given at all (a missing "key" reads as empty), admits
// exactly the requests whose key is empty or missing, and refuses any other key.
TEST(ServiceKey, AnEmptyOrMissingKeyAdmitsOnlyRequestsWithoutAKey) {
  struct Case {
    const char* what;
    const char* service;  // the service's members after "port"
  } cases[] = {
      {"empty key", R"(,"ip":"127.0.0.1","key":"")"},
      {"no key member", R"(,"ip":"127.0.0.1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The test needs to know the port in advance, since it goes into the configuration and is then
    // used to reach the service.
    const uint16_t port = free_udp_port();
    const std::string conf = dir.write(
        "relay_conf.json",
        "{\"services\":[{\"port\":" + std::to_string(port) + c.service + "}]}\n");
    ServerProcess server({conf});
    ASSERT_TRUE(server.spawned());
    // Datagrams sent before the socket is bound would be lost and the first expected answer would
    // not come, so the test waits for the bind. The address is passed in network byte order, the
    // port as it is.
    ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), port, kMustHappen))
        << server.err();
    UdpNode keyed;
    UdpNode no_key;
    UdpNode empty_key;
    // A refused sender is not added to the table, so the same node can be used again below and its
    // second request is judged anew.
    EXPECT_TRUE(expect_answer(port, keyed, auth_request(kServiceKey, "k", "r"), kAuthKeyFailed));
    // A single blank is a key too: it is neither trimmed nor taken as empty.
    EXPECT_TRUE(expect_answer(port, keyed, auth_request(" ", "k", "r"), kAuthKeyFailed));
    // Both key and type are missing. The missing key matches the service's empty one, and the
    // absent type does not matter for admission.
    EXPECT_TRUE(expect_answer(port, no_key, control(R"({"cmd":1,"id":"n","roomid":"r"})"),
                              kAuthSuccess));
    EXPECT_TRUE(expect_answer(port, empty_key, auth_request("", "e", "r"), kAuthSuccess));
    // Both nodes asked for room "r", so the datagram passing between them shows that they were
    // admitted as a pair and not one in place of the other.
    EXPECT_TRUE(expect_relayed(port, no_key, empty_key, "admitted without a key"));
    EXPECT_TRUE(server.wait_for_log("input secret failed: "));
    EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
  }
}

}  // namespace
}  // namespace e2e
