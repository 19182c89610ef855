/*
 * Pins down both directions of the client's auth exchange without a socket: the bytes of a request
 * it builds, and what it accepts or rejects as an answer. Each test runs a table of cases through
 * one function and keeps no state between tests, so they can run in any order. Requests are
 * checked as exact bytes and also by parsing them back; answers are checked by their decoded
 * fields or by a fragment of the error text. An ASSERT ends its test at the first bad case, while
 * an EXPECT lets the remaining cases run.
 */
#include "auth_messages.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/json.hpp"

namespace relay_client {
namespace {

using namespace std::string_literals;
using e2e::printable;

TEST(AuthRequest, BytesOnTheWire) {
  struct Case {
    std::string id, key, room;
    int64_t type;
    std::string expected;  // after the marker byte
  };
  // In the raw literals a backslash stays a character, so \t there is the two-byte JSON escape,
  // while "tab\there" in the input holds a real tab. The s suffix keeps the text after an embedded
  // NUL, which a plain literal would cut off at "nul".
  const Case cases[] = {
      {"alice", "k", "r1", 1, R"({"cmd":1,"id":"alice","key":"k","roomid":"r1","type":1})"},
      {"", "", "", 2, R"({"cmd":1,"id":"","key":"","roomid":"","type":2})"},
      // Quotes, backslashes, control characters and < > & are escaped; other bytes (DEL and
      // UTF-8 among them) pass unchanged.
      {"a\"b\\c", "tab\there", "line\nend\r", 1,
       R"({"cmd":1,"id":"a\"b\\c","key":"tab\there","roomid":"line\nend\r","type":1})"},
      {"nul\0x"s, "\x01\x1F\x7F", "caf\xC3\xA9 \xE2\x9C\x93", 1,
       "{\"cmd\":1,\"id\":\"nul\\u0000x\",\"key\":\"\\u0001\\u001f\x7F\",\"roomid\":"
       "\"caf\xC3\xA9 \xE2\x9C\x93\",\"type\":1}"},
  };
  for (const Case& c : cases) {
    const std::string d = build_auth_request({c.id, c.key, c.room, c.type});
    // Must hold before the next two lines: front() on an empty string is undefined, and substr(1)
    // would throw.
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.front(), '\xFF');
    EXPECT_EQ(d.substr(1), c.expected);
  }
}

// Whatever the texts hold, the request is one JSON object that reads back to the same texts.
TEST(AuthRequest, ReadsBackAsTheSameTexts) {
  // Without the s suffix the fifth text would end at its leading NUL and merely repeat the empty
  // case.
  const std::string texts[] = {"plain", "", "\"quoted\"", "back\\slash", "\0\x01\n\r\t\x7F"s,
                               "\xF0\x9F\x98\x80 emoji", "</script>&"};
  for (const std::string& t : texts) {
    const std::string d = build_auth_request({t, t, t, 2});
    json::Document doc;
    const Error err = json::parse(std::string_view(d).substr(1), {}, &doc);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(doc.node(0).kind, json::Kind::kObject);
    int texts_seen = 0;
    // Visits only the direct members of the root, node 0, whose end bounds the walk. The numbers
    // cmd and type are passed over by the kind check.
    for (uint32_t i = 1; i < doc.node(0).end; i = doc.next_sibling(i)) {
      if (doc.node(i).kind == json::Kind::kString) {
        EXPECT_EQ(doc.text(i), t) << "member " << doc.name(i);
        ++texts_seen;
      }
    }
    // id, key and roomid; without this count, a request that had lost its string members would
    // pass with nothing compared.
    EXPECT_EQ(texts_seen, 3);
  }
}

TEST(AuthResponse, TheFourAnswers) {
  struct Case {
    std::string datagram;
    int64_t result;
    std::string description;
  };
  const Case cases[] = {
      {"\xFF" R"({"cmd":2,"result":0,"descript":"success"})", 0, "success"},
      {"\xFF" R"({"cmd":2,"result":1,"descript":"parse auth request failed"})", 1,
       "parse auth request failed"},
      {"\xFF" R"({"cmd":2,"result":2,"descript":"check secret key failed"})", 2,
       "check secret key failed"},
      {"\xFF" R"j({"cmd":2,"result":3,"descript":"reached maximum capacity(2)"})j", 3,
       "reached maximum capacity(2)"},
      // Order, white space and members this client does not know do not matter.
      {"\xFF" " { \"extra\" : [1,{}], \"descript\":\"x\\u0041\", \"result\" : 7 , \"cmd\":2 }\n",
       7, "xA"},
  };
  for (const Case& c : cases) {
    AuthResponse r;
    const Error err = parse_auth_response(c.datagram, &r);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.description, c.description);
  }
}

TEST(AuthResponse, WhatIsNoAnswer) {
  struct Case {
    std::string datagram;
    std::string_view message_part;
  };
  // The s suffix covers the whole concatenated literal, so the fourth datagram really ends in a
  // NUL, and that one extra byte after valid JSON is enough to reject it. A result is judged by
  // how it is written: 1e0 equals 1 but is refused.
  const Case cases[] = {
      {"", "not a control datagram"},
      {R"({"cmd":2,"result":0,"descript":"success"})", "not a control datagram"},
      {"\xFF", "not JSON"},
      {"\xFF" R"({"cmd":2,"result":0,"descript":"success"})" "\0"s, "not JSON"},
      {"\xFF" R"([2,0,"success"])", "is a array, not an object"},
      {"\xFF" R"({"cmd":1,"result":0,"descript":"success"})", "\"cmd\" is not 2"},
      {"\xFF" R"({"result":0,"descript":"success"})", "\"cmd\" is not 2"},
      {"\xFF" R"({"cmd":2,"descript":"success"})", "\"result\" is missing"},
      {"\xFF" R"({"cmd":2,"result":0})", "\"descript\" is missing"},
      {"\xFF" R"({"cmd":2,"result":0.5,"descript":"success"})", "\"result\" is not an integer"},
      {"\xFF" R"({"cmd":2,"result":"0","descript":"success"})", "\"result\" is not an integer"},
      {"\xFF" R"({"cmd":2,"result":1e0,"descript":"success"})", "\"result\" is not an integer"},
      {"\xFF" R"({"cmd":2,"result":0,"descript":null})", "\"descript\" is not a string"},
  };
  for (const Case& c : cases) {
    AuthResponse r;
    const Error err = parse_auth_response(c.datagram, &r);
    ASSERT_FALSE(err.ok()) << "accepted: " << printable(c.datagram);
    // Matches a fragment, so the wording around it may change freely.
    EXPECT_NE(err.text().find(c.message_part), std::string::npos)
        << printable(c.datagram) << "\n  said: " << err.text();
  }
}

TEST(AuthResponse, ExplanationsPointAtTheRemedy) {
  struct Case {
    int64_t result;
    std::string_view part;
  };
  const Case cases[] = {
      {0, "admitted"},
      {1, "could not read the auth request"},
      {2, "RELAY_KEY"},
      {3, "two nodes"},
      {42, "does not know"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(explain_result(c.result).find(c.part), std::string::npos) << c.result;
  }
}

TEST(Texts, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The cases sit on the edges of the ranges: F4 8F BF BF is the last code point and F4 90 80 80
  // would be 0x110000, one past it. C0 AF and E0 80 AF both spell 0x2F, which fits in one byte,
  // and ED A0 80 is 0xD800, the first surrogate.
  const Case cases[] = {
      {"", true},
      {"ascii \x01\x7F", true},
      {"\xC3\xA9", true},                   // U+00E9
      {"\xE2\x82\xAC", true},               // U+20AC
      {"\xF0\x9F\x98\x80", true},           // U+1F600
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"\xC3", false},                      // cut short
      {"\xC0\xAF", false},                  // overlong
      {"\xE0\x80\xAF", false},              // overlong
      {"\xED\xA0\x80", false},              // a surrogate
      {"\xF4\x90\x80\x80", false},          // beyond U+10FFFF
      {"\xFF", false},
      {"a\x80", false},                     // a lone continuation byte
      {"\xE2\x82", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << printable(c.text);
  }
}

}  // namespace
}  // namespace relay_client
