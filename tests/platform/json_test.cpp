/*
 * Pins down the JSON reader: what it accepts, how it decodes strings and numbers, the layout of
 * the document it builds, and the wording and offset of its errors. A document is a flat tape of
 * nodes in input order, with the root at index 0 and the contents of a container right behind it.
 * Tests of accepted input mostly go through read_ok(), and string cases through
 * decode_string_body(), which wraps the bytes in a one-element array. Tests of refused input call
 * json::parse directly and, in several cases, also check that the document is left empty.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using json::Document;
using json::Kind;
using json::ParseOptions;

using namespace std::string_literals;

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Reads `input`, expecting success.
Document read_ok(std::string_view input, const ParseOptions& options = {}) {
  Document doc;
  Error err = json::parse(input, options, &doc);
  // EXPECT does not stop the test, so after a failed parse the caller gets the document as parse
  // left it. Callers that index nodes should check size or count first.
  EXPECT_TRUE(err.ok()) << err.text();
  return doc;
}

// The decoded text of the one string in `["..."]`, built from the raw bytes between the quotes.
std::string decode_string_body(const std::string& body) {
  Document doc = read_ok("[\"" + body + "\"]");
  // Node 0 is the array and node 1 the string. A body with an unescaped quote could end the string
  // early, and this check catches input that then parses as something else.
  if (doc.size() != 2 || doc.node(1).kind != Kind::kString) {
    ADD_FAILURE() << "not one string";
    return {};
  }
  return std::string(doc.text(1));
}

// Each byte of a malformed sequence is replaced by itself, not the sequence as a whole. E6 97
// followed by 'x' lacks its third byte, so E6 and 97 give one U+FFFD each and 'x' is kept.
TEST(JsonRead, InvalidUtf8BecomesOneReplacementPerByte) {
  struct Case {
    const char* what;
    std::string raw;
    std::string decoded;
  };
  const Case kCases[] = {
      {"lone FF", "\xFF", kFffd},
      {"stray continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"C0 overlong slash", "\xC0\xAF", kFffd + kFffd},
      {"C1", "\xC1\xBF", kFffd + kFffd},
      {"3-byte overlong", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"4-byte overlong", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"encoded surrogate D800", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"encoded surrogate DFFF", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated 3-byte", "\xE6\x97", kFffd + kFffd},
      {"truncated then ASCII", "\xE6\x97x", kFffd + kFffd + "x"},
      {"truncated 4-byte", "\xF0\x9F\x98", kFffd + kFffd + kFffd},
      {"lead then FF", "\xE0\xFF", kFffd + kFffd},
      {"valid then invalid", "\xE6\x97\xA5\xD1\x88\xFA", "\xE6\x97\xA5\xD1\x88" + kFffd},
      {"6-byte form", "\xFC\x83\xBF\xBF\xBF\xBF",
       kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      {"latin-1 e acute", "caf\xE9", "caf" + kFffd},
      // Well-formed sequences at the edges of their ranges pass unchanged.
      {"U+0080", "\xC2\x80", "\xC2\x80"},
      {"U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"U+D7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decode_string_body(c.raw), c.decoded) << c.what;
  }
}

// A high and a low surrogate combine into one code point: D83D DE00 is 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600, four bytes in UTF-8. In the last case the escaped backslash uses up both
// backslashes, so uDC00 is ordinary text and D800 stays unpaired.
TEST(JsonRead, EscapesAndSurrogates) {
  struct Case {
    const char* escaped;
    std::string decoded;
  };
  const Case kCases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", "\0"s},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\uD800)", kFffd},
      {R"(\uDC00)", kFffd},
      {R"(\uD800abc)", kFffd + "abc"},
      {R"(\uD800\n)", kFffd + "\n"},
      {R"(\uD888\u1234)", kFffd + "\xE1\x88\xB4"},
      {R"(\uDd1e\uD834)", kFffd + kFffd},
      // The escape after an unpaired high surrogate is read on its own, and may start a pair.
      {R"(\uD800\uD800\uDC00)", kFffd + "\xF0\x90\x80\x80"},
      {R"(\uD800\uD800\n)", kFffd + kFffd + "\n"},
      {R"(\uD800\\uDC00)", kFffd + "\\uDC00"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decode_string_body(c.escaped), c.decoded) << c.escaped;
  }
}

// Decoded names may hold zero bytes, so name() has to carry a length; the expected value for
// member 2 uses the s suffix for the same reason.
TEST(JsonRead, NamesAreDecodedLikeStrings) {
  Document doc = read_ok(R"({"\uDFAA":0,"k\u0000\u00e9":1,"\u004Bey":2})");
  ASSERT_EQ(doc.node(0).count, 3u);
  EXPECT_EQ(doc.name(1), kFffd);
  EXPECT_EQ(doc.name(2), "k\0\xC3\xA9"s);
  EXPECT_EQ(doc.name(3), "Key");
}

// `end` is the index just past a node's subtree and `count` the number of its direct children. The
// array [2,"x"] sits at 2 with its elements at 3 and 4, so its end is 5 and its count 2. A
// member's name belongs to its value's node and takes no node of its own.
TEST(JsonRead, TapeShape) {
  Document doc = read_ok(R"([1,[2,"x"],{"a":[],"b":{}},null,true,false])");
  struct Expect {
    Kind kind;
    uint32_t end;
    uint32_t count;
  };
  const Expect kTape[] = {
      {Kind::kArray, 11, 6},  {Kind::kNumber, 2, 0},  {Kind::kArray, 5, 2},
      {Kind::kNumber, 4, 0},  {Kind::kString, 5, 0},  {Kind::kObject, 8, 2},
      {Kind::kArray, 7, 0},   {Kind::kObject, 8, 0},  {Kind::kNull, 9, 0},
      {Kind::kTrue, 10, 0},   {Kind::kFalse, 11, 0},
  };
  ASSERT_EQ(doc.size(), std::size(kTape));
  for (uint32_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(doc.node(i).kind, kTape[i].kind) << i;
    EXPECT_EQ(doc.node(i).end, kTape[i].end) << i;
    EXPECT_EQ(doc.node(i).count, kTape[i].count) << i;
  }
  EXPECT_EQ(doc.name(6), "a");
  EXPECT_EQ(doc.name(7), "b");
  // Walking the top level with next_sibling visits exactly its direct children.
  std::vector<uint32_t> children;
  // The bound on `end` is what stops the walk. It also covers an empty container, whose
  // first_child index already equals its end.
  for (uint32_t c = Document::first_child(0); c < doc.node(0).end; c = doc.next_sibling(c)) {
    children.push_back(c);
  }
  EXPECT_EQ(children, (std::vector<uint32_t>{1, 2, 5, 8, 9, 10}));
}

// Each node records where it stands in the input: an object member at its name, any other
// value at its first byte. Tools turn these offsets into line and column.
TEST(JsonRead, SourceOffsets) {
  // The member "b" is recorded at 16, where its name's quote stands, not at 20 where its array
  // opens; `true` inside that array has no name and is recorded at its own first byte, 21.
  Document doc = read_ok(R"([1, {"a" : "x", "b":[true]}])");
  const uint32_t kOffsets[] = {0, 1, 4, 5, 16, 21};
  ASSERT_EQ(doc.size(), std::size(kOffsets));
  for (uint32_t i = 0; i < doc.size(); ++i) EXPECT_EQ(doc.node(i).src_off, kOffsets[i]) << i;
}

// The reader neither merges nor rejects repeated names, so code that looks up a member has to
// choose which one counts. Names differing only in case are distinct.
TEST(JsonRead, DuplicateMembersKeptInDocumentOrder) {
  Document doc = read_ok(R"({"a":1,"b":2,"a":"x","A":3})");
  ASSERT_EQ(doc.node(0).count, 4u);
  const char* const kNames[] = {"a", "b", "a", "A"};
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(doc.name(i), kNames[i - 1]) << i;
  EXPECT_EQ(doc.node(1).number, 1);
  EXPECT_EQ(doc.text(3), "x");
  EXPECT_EQ(doc.node(4).number, 3);
}

TEST(JsonRead, WhiteSpaceAroundTheValue) {
  const char* const kAccepted[] = {" \t\r\n{}\n\r\t ", "\n1\n", "  null", "[ 1 , { \"a\" : 2 } ]"};
  for (const char* text : kAccepted) {
    Document doc;
    EXPECT_TRUE(json::parse(text, {}, &doc).ok()) << text;
  }
  // Form feed, vertical tab and the no-break space are not JSON white space. The s suffix keeps
  // the zero bytes in the input; without it "{}\0" would shrink to the valid "{}".
  const std::string kRefused[] = {"\f{}", "{}\v", "\xC2\xA0{}", "{}\0"s, "{} \0 "s, "{}{}", "1 2"};
  for (const std::string& text : kRefused) {
    Document doc;
    EXPECT_FALSE(json::parse(text, {}, &doc).ok()) << text;
  }
}

TEST(JsonRead, NulInsideAndAfterTheInput) {
  // The length is explicit: a zero byte does not end the input.
  Document doc = read_ok("[\"a\\u0000b\", 1]"s);
  EXPECT_EQ(doc.text(1), "a\0b"s);
  EXPECT_EQ(doc.node(0).count, 2u);
  Document raw;
  EXPECT_FALSE(json::parse("[\"a\0b\"]"s, {}, &raw).ok());  // raw control byte in a string
  EXPECT_FALSE(json::parse("[1]\0"s, {}, &raw).ok());
  EXPECT_FALSE(json::parse("\0"s, {}, &raw).ok());
}

// The value must come from digits and exponent together: a 1 with 50 zeros and e-350 is 1e-300,
// although 1e-350 alone would underflow to zero. text() returns the literal as written, so digits
// lost in the double can still be read.
TEST(JsonRead, NumbersKeepLiteralAndNearestDouble) {
  struct Case {
    const char* literal;
    double value;
  };
  const Case kCases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e0", -0.0},
      {"1E+2", 100.0},
      {"1e-2", 0.01},
      {"0.1", 0.1},
      {"-12.5e1", -125.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00000000000000000000000000001e-300", 0.0},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"100000000000000000000000000000000000000000000000000e-350", 1e-300},
      {"0.000000000000000000000000000000000000000000000001e350", 1e302},
  };
  for (const Case& c : kCases) {
    Document doc = read_ok(std::string("[") + c.literal + "]");
    ASSERT_EQ(doc.size(), 2u) << c.literal;
    EXPECT_EQ(doc.node(1).kind, Kind::kNumber);
    EXPECT_EQ(doc.text(1), c.literal);
    EXPECT_EQ(doc.node(1).number, c.value) << c.literal;
    // -0.0 == 0.0 holds, so the comparison above cannot tell them apart; the sign needs its own
    // check.
    EXPECT_EQ(std::signbit(doc.node(1).number), std::signbit(c.value)) << c.literal;
  }
}

// The offset is that of the number's first byte, even deep inside members no caller asked for. The
// last literal equals 1.7976931348623159e308, just far enough above the largest double to round to
// infinity.
TEST(JsonRead, InfiniteNumbersRefusedWhereverTheyStandWhenAsked) {
  ParseOptions strict;
  strict.reject_infinite_numbers = true;
  struct Case {
    const char* input;
    size_t offset;
  };
  const Case kCases[] = {
      {"1e400", 0},
      {"[-1e400]", 1},
      {R"({"unknown":{"deep":[1, 2e308]}})", 23},
      {R"({"a":1,"b":17976931348623159e292})", 11},
  };
  for (const Case& c : kCases) {
    Document doc;
    Error err = json::parse(c.input, strict, &doc);
    ASSERT_FALSE(err.ok()) << c.input;
    EXPECT_EQ(err.text(), "number out of range at offset " + std::to_string(c.offset));
    EXPECT_TRUE(doc.empty());
    // The same input is accepted with default options, which shows that only the strict flag
    // caused the refusal.
    EXPECT_TRUE(json::parse(c.input, {}, &doc).ok()) << c.input;
  }
  // Tiny numbers and the largest double are in range.
  Document doc;
  EXPECT_TRUE(json::parse("[1e-400, 1.7976931348623157e308]", strict, &doc).ok());
}

std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRead, NestingLimit) {
  struct Case {
    const char* what;
    std::string open;
    std::string close;
  };
  const Case kCases[] = {{"arrays", "[", "]"}, {"objects", "{\"a\":", "}"}};
  for (const Case& c : kCases) {
    Document doc;
    std::string ok = nested(10000, c.open, c.close);
    // Repeating the opening and closing alone would leave the innermost "a": without a value.
    if (c.open == "{\"a\":") {
      // The innermost object needs a value: make it {"a":{}} ... by closing one level short.
      ok = nested(9999, c.open, c.close);
      // 9999 openings of 5 bytes each put the insertion point at 49995, and the {} placed there is
      // the 10000th container.
      ok.insert(9999 * c.open.size(), "{}");
    }
    Error err = json::parse(ok, {}, &doc);
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.text();
    // One node per container, since names take none; the root's end equals the size because its
    // subtree is the whole tape.
    EXPECT_EQ(doc.size(), 10000u) << c.what;
    EXPECT_EQ(doc.node(0).end, 10000u) << c.what;

    // One more wrapper pushes the innermost container to level 10001. It starts after 10000
    // openings, at offset 10000 for arrays and 50000 for objects.
    std::string deep = c.open + ok + c.close;
    err = json::parse(deep, {}, &doc);
    ASSERT_FALSE(err.ok()) << c.what;
    // The container that goes one level too deep is the innermost one.
    EXPECT_EQ(err.text(),
              "nesting deeper than 10000 at offset " + std::to_string(10000 * c.open.size()))
        << c.what;
    EXPECT_TRUE(doc.empty());
  }
  ParseOptions shallow;
  // Depth counts containers only: the number in [[1]] does not make a third level.
  shallow.max_depth = 2;
  Document doc;
  EXPECT_TRUE(json::parse("[[1]]", shallow, &doc).ok());
  EXPECT_FALSE(json::parse("[[[1]]]", shallow, &doc).ok());
}

TEST(JsonRead, UnclosedDeepNestingFailsWithoutCrashing) {
  Document doc;
  // The depth limit has to be hit before the missing brackets are noticed, so the error speaks of
  // nesting and not of the end of input.
  std::string open(100000, '[');
  Error err = json::parse(open, {}, &doc);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("nesting deeper than 10000"), std::string::npos) << err.text();
}

// Offsets count bytes from zero, and running out of input is reported at the input's length. In
// [01] the number ends after its leading 0, so the 1 is what cannot follow, at offset 2. Non-ASCII
// bytes and zero bytes are shown as \x escapes.
TEST(JsonRead, ErrorTextsNameTheFaultAndItsOffset) {
  struct Case {
    std::string input;
    std::vector<std::string> parts;  // each must appear in the error text
  };
  const Case kCases[] = {
      {"", {"end of input at offset 0"}},
      {"  ", {"end of input at offset 2"}},
      {R"({"a":1 x)", {"invalid character 'x' at offset 7", "',' or '}'"}},
      {R"({"a":1,})", {"invalid character '}' at offset 7"}},
      {"[1,]", {"invalid character ']' at offset 3", "value"}},
      {"[1 2]", {"invalid character '2' at offset 3", "',' or ']'"}},
      {R"({"a" 1})", {"invalid character '1' at offset 5", "':'"}},
      {"{1:2}", {"invalid character '1' at offset 1"}},
      {"\xEF\xBB\xBF{}", {"'\\xef' at offset 0"}},
      {"{} \0"s, {"'\\x00' at offset 3", "end of input"}},
      {"{}{}", {"'{' at offset 2"}},
      // Inside a string the byte itself is never shown (the string may be a key).
      {"[\"a\tb\"]", {"raw control character in a string at offset 3"}},
      {"[\"a\nb\"]", {"raw control character in a string at offset 3"}},
      {"[01]", {"'1' at offset 2"}},
      {"-", {"end of input at offset 1"}},
      {"-x", {"'x' at offset 1"}},
      {"1.", {"end of input at offset 2"}},
      {"1.e3", {"'e' at offset 2"}},
      {".5", {"'.' at offset 0"}},
      {"1e", {"end of input at offset 2"}},
      {"1e+", {"end of input at offset 3"}},
      {"+1", {"'+' at offset 0"}},
      {"[1 /* c */]", {"'/' at offset 3"}},
      {"['a']", {"'\\'' at offset 1"}},
      {"NaN", {"'N' at offset 0"}},
      {"[-Infinity]", {"'I' at offset 2"}},
      {R"(["\x"])", {"invalid escape character in a string at offset 3"}},
      {R"(["\u12G4"])", {"invalid character in a string at offset 6"}},
      {R"(["\u12)", {"end of input at offset 6"}},
      {R"(["abc)", {"end of input at offset 5"}},
      {"tru", {"end of input at offset 3"}},
      {"trux", {"'x' at offset 3"}},
      {"True", {"'T' at offset 0"}},
      {"\xC3\xA9", {"'\\xc3' at offset 0"}},
      {"[1,2", {"end of input at offset 4"}},
      {R"({"a":)", {"end of input at offset 5"}},
  };
  for (const Case& c : kCases) {
    Document doc;
    Error err = json::parse(c.input, {}, &doc);
    ASSERT_FALSE(err.ok()) << c.input;
    EXPECT_TRUE(doc.empty());
    for (const std::string& part : c.parts) {
      // Parts are matched anywhere in the text, so wording around them may change without breaking
      // a case.
      EXPECT_NE(err.text().find(part), std::string::npos)
          << "input " << c.input << ": \"" << err.text() << "\" lacks \"" << part << "\"";
    }
  }
}

TEST(JsonRead, FailureLeavesAnEarlierDocumentEmpty) {
  Document doc = read_ok(R"({"a":[1,2,3]})");
  ASSERT_FALSE(doc.empty());
  // The object is complete before the stray x is met, so this shows that nodes already built are
  // dropped as well as the earlier document.
  EXPECT_FALSE(json::parse(R"({"a":[1,2,3]} x)", {}, &doc).ok());
  EXPECT_TRUE(doc.empty());
  EXPECT_EQ(doc.size(), 0u);
  // And a later success reads afresh.
  EXPECT_TRUE(json::parse("\"s\"", {}, &doc).ok());
  // A lone string is a whole document: it is the root itself, at index 0, and nothing from the
  // earlier parses remains.
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc.text(0), "s");
}

}  // namespace
