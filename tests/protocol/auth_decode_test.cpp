/*
 * Follows an authentication request from JSON text to a filled record and to the forms that may be
 * logged. read_auth_json decides whether the text is acceptable at all, and its document then
 * feeds both fill_auth_request and render_auth_map. A type mismatch in one member makes filling
 * report failure but leaves the other members filled. Both renderings drop the key.
 */
#include "protocol/auth_decode.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The result expected for numbers that do not fit, whatever their sign: 1e19 and -1e19 both give
// it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// want applies when want_ok is false too: a member of the wrong type stays at its zero value, and
// the rest are filled.
struct FillCase {
  const char* json;
  bool want_ok;
  RelayAuthRequest want;
};

// Fractions are cut toward zero, so 1.9 gives 1 and -0.5 gives 0. Null leaves a member as it was
// without counting as a failure. Names match in any letter case, and of two equal names the later
// one wins.
TEST(AuthDecode, RecordFillingConvertsEachMemberOnItsOwn) {
  const FillCase cases[] = {
      {R"({"cmd":1,"id":"p1","key":"k","roomid":"r1","type":2})", true, {1, "p1", "k", "r1", 2}},
      {R"({"CMD":1,"ID":"p1","KEY":"k","ROOMID":"r1","TYPE":2})", true, {1, "p1", "k", "r1", 2}},
      {R"({"Cmd":1,"rOOmId":"r"})", true, {1, "", "", "r", 0}},
      {"{\"\xE2\x84\xAA" "EY\":\"kelvin\"}", true, {0, "", "kelvin", "", 0}},
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"cmd":1.9})", true, {1, "", "", "", 0}},
      {R"({"cmd":-1.9})", true, {-1, "", "", "", 0}},
      {R"({"cmd":-0.5})", true, {0, "", "", "", 0}},
      {R"({"cmd":1e19})", true, {kMin, "", "", "", 0}},
      {R"({"cmd":-1e19})", true, {kMin, "", "", "", 0}},
      {R"({"cmd":9223372036854775807})", true, {kMin, "", "", "", 0}},  // rounds up to 2^63
      {R"({"cmd":1e-400})", true, {0, "", "", "", 0}},
      {R"({"cmd":"1","id":"x"})", false, {0, "x", "", "", 0}},
      {R"({"cmd":true,"type":1})", false, {0, "", "", "", 1}},
      {R"({"id":7,"roomid":"r"})", false, {0, "", "", "r", 0}},
      {R"({"roomid":null,"id":"n"})", true, {0, "n", "", "", 0}},
      {R"({"key":{"nested":1}})", false, {}},
      {R"({"type":[1]})", false, {}},
      {R"({"CMD":2,"cmd":1})", true, {2, "", "", "", 0}},  // the exact name comes first
      {R"({"roomid":"a","roomid":"b"})", true, {0, "", "", "b", 0}},
      {R"({"other":{"cmd":1},"list":[1,"x",null]})", true, {}},
      {R"({"id":"a\u0000b"})", true, {0, std::string("a\0b", 3), "", "", 0}},
      {"{\"id\":\"a\xFFz\"}", true, {0, "a\xEF\xBF\xBDz", "", "", 0}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.json);
    json::Document doc;
    // Each row has to be readable, so a false want_ok can come only from the filling.
    ASSERT_TRUE(read_auth_json(c.json, &doc).ok());
    RelayAuthRequest got;
    EXPECT_EQ(fill_auth_request(doc, &got), c.want_ok);
    EXPECT_EQ(got.CMD, c.want.CMD);
    EXPECT_EQ(got.ID, c.want.ID);
    EXPECT_EQ(got.Key, c.want.Key);
    EXPECT_EQ(got.RoomID, c.want.RoomID);
    EXPECT_EQ(got.Type, c.want.Type);
  }
}

// A number too large for a double is refused even deep inside an unknown member, while one too
// small, such as 1e-400, is accepted.
TEST(AuthDecode, ReadingAcceptsOnlyAnObjectOrNullSurroundedByWhiteSpace) {
  struct Case {
    std::string json;
    bool want_ok;
  } cases[] = {
      {" \t\r\n{\"cmd\":1} \n", true}, {"null", true}, {"", false}, {"[]", false},
      {"\"s\"", false}, {"1", false}, {"true", false}, {"{} {}", false},
      {std::string("{}\0", 3), false}, {"\xEF\xBB\xBF{}", false}, {"{'a':1}", false},
      {"{\"a\":1,}", false}, {"{\"a\":NaN}", false}, {"{\"a\":+1}", false}, {"{\"a\":01}", false},
      {"{\"a\":[{\"b\":-1e400}]}", false}, {"{\"a\":1e-400}", true}, {"{/*c*/}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Document doc;
    EXPECT_EQ(read_auth_json(c.json, &doc).ok(), c.want_ok);
  }
}

// Names that could fill the key are dropped in any letter case, the Kelvin sign spelling included.
// This holds for the top level only: "keys" and a "key" inside a nested object are shown. Members
// come out sorted by name.
TEST(AuthDecode, RenderingsLeaveOutEveryPossibleKey) {
  struct Case {
    const char* json;
    const char* want_map;
  } cases[] = {
      {R"({"type":2,"roomid":"r1","id":"p1","cmd":1})", "map[cmd:1 id:p1 roomid:r1 type:2]"},
      {R"({"key":"a","Key":"b","KEY":"c","kEy":"d","x":1})", "map[x:1]"},
      {"{\"\xE2\x84\xAA" "ey\":\"kelvin\",\"y\":true}", "map[y:true]"},
      {R"({"keys":"shown","n":null,"o":{"key":"nested"},"l":[1.5,1e6]})",
       "map[keys:shown l:[1.5 1e+06] n:<nil> o:map[key:nested]]"},
      {"null", "map[]"},
      {"{}", "map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Document doc;
    ASSERT_TRUE(read_auth_json(c.json, &doc).ok());
    EXPECT_EQ(render_auth_map(doc), c.want_map);
  }
  RelayAuthRequest req{1, "", "secret", "", 0};
  // Empty texts keep their separators, so an empty ID and room leave three blanks between 1 and 0.
  // The key has no place in the output.
  EXPECT_EQ(render_auth_record(req), "{1   0}");
  req = {-3, "p1", "secret", "r1", 2};
  EXPECT_EQ(render_auth_record(req), "{-3 p1 r1 2}");
}

}  // namespace
