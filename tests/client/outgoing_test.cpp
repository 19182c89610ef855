/*
 * Checks what may go out as a data datagram and how standard input is cut into datagrams. The
 * first part tests the verdict on single payloads and the text that explains a refusal. The second
 * feeds a framer with successive reads, then finishes it, and compares the collected datagrams
 * with the expected ones, in line mode and in raw mode.
 */
#include "outgoing.hpp"

#include <gtest/gtest.h>

namespace relay_client {
namespace {

using namespace std::string_literals;

TEST(Outgoing, WhatMayTravelAsData) {
  struct Case {
    std::string payload;
    Refusal expected;
  };
  // The limit is inclusive: 1500 bytes pass and 1501 do not. When both rules are broken the marker
  // is reported, as for the last payload, which has 1601 bytes and begins with 0xFF. An empty
  // payload is allowed.
  const Case cases[] = {
      {"", Refusal::kNone},
      {"hello", Refusal::kNone},
      {"\xFE", Refusal::kNone},
      {"a\xFF", Refusal::kNone},  // only the first byte counts
      {"\xFF", Refusal::kControlMarker},
      {"\xFFhello", Refusal::kControlMarker},
      {std::string(1500, 'x'), Refusal::kNone},
      {std::string(1501, 'x'), Refusal::kTooLong},
      {"\xFF" + std::string(1600, 'x'), Refusal::kControlMarker},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_outgoing(c.payload), c.expected) << c.payload.size() << " bytes";
  }
  EXPECT_NE(refusal_reason(Refusal::kControlMarker, 4).find("4 bytes begins with the byte 0xFF"),
            std::string::npos);
  EXPECT_NE(refusal_reason(Refusal::kTooLong, 2000).find("longer than the 1500 bytes"),
            std::string::npos);
}

struct FramerCase {
  const char* name;
  bool raw;
  size_t max;
  std::vector<std::string> reads;  // what successive reads of standard input return
  std::vector<std::string> expected;
  // Counts lines that had to be cut, not the pieces: "abcdefghij\n" with a maximum of 4 gives
  // three pieces but counts once. Raw mode cuts long reads without counting them.
  size_t split_lines;
};

TEST(StdinFramer, CutsInputIntoDatagrams) {
  // The line end counts towards the maximum: with 4, "abc\n" fits whole while "abcd\n" becomes
  // "abcd" and "\n". The s suffix on the zero-byte case keeps the bytes after \0, which a plain
  // literal would lose on conversion to std::string.
  const FramerCase cases[] = {
      {"one line per datagram, line end kept", false, 1500, {"a\nbb\n\nccc\n"},
       {"a\n", "bb\n", "\n", "ccc\n"}, 0},
      {"lines across reads", false, 1500, {"he", "llo\nwor", "ld\n"}, {"hello\n", "world\n"}, 0},
      {"a last line without line end", false, 1500, {"x\ntail"}, {"x\n", "tail"}, 0},
      {"carriage returns are bytes like others", false, 1500, {"a\r\nb\r\n"},
       {"a\r\n", "b\r\n"}, 0},
      {"zero bytes stay", false, 1500, {"a\0b\n"s}, {"a\0b\n"s}, 0},
      {"a line that fills a datagram exactly", false, 4, {"abc\n"}, {"abc\n"}, 0},
      {"a line one byte too long", false, 4, {"abcd\n"}, {"abcd", "\n"}, 1},
      {"a long line in pieces", false, 4, {"abcdefghij\nk\n"}, {"abcd", "efgh", "ij\n", "k\n"},
       1},
      {"a long line over several reads", false, 4, {"ab", "cdef", "gh", "\n"},
       {"abcd", "efgh", "\n"}, 1},
      {"a last line of exactly max bytes is not split", false, 4, {"abcd"}, {"abcd"}, 0},
      {"two long lines", false, 3, {"abcd\nefgh\n"}, {"abc", "d\n", "efg", "h\n"}, 2},
      {"raw: reads as they come", true, 1500, {"a\nb", "c"}, {"a\nb", "c"}, 0},
      {"raw: long reads in pieces", true, 4, {"abcdefghij"}, {"abcd", "efgh", "ij"}, 0},
  };
  for (const FramerCase& c : cases) {
    StdinFramer framer(c.raw, c.max);
    std::vector<std::string> out;
    for (const std::string& r : c.reads) framer.feed(r, &out);
    // The end of input brings out a last line that has no line end, such as "tail"; without this
    // call it would be missing from out.
    framer.finish(&out);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(framer.split_lines(), c.split_lines) << c.name;
    // Nothing is lost or added: the datagrams put together are the input.
    std::string in;
    std::string joined;
    for (const std::string& r : c.reads) in += r;
    for (const std::string& d : out) {
      joined += d;
      EXPECT_LE(d.size(), c.max) << c.name;
    }
    // Holds for each case, so neither cutting a line nor joining reads may drop a byte, line ends
    // included.
    EXPECT_EQ(joined, in) << c.name;
  }
}

TEST(StdinFramer, NothingIsSentBeforeTheLineEnds) {
  StdinFramer framer(false);
  std::vector<std::string> out;
  framer.feed("no line end yet", &out);
  EXPECT_TRUE(out.empty());
  // The line end completes the text kept from the earlier read, and both leave as one datagram.
  framer.feed("\n", &out);
  EXPECT_EQ(out, std::vector<std::string>{"no line end yet\n"});
  framer.finish(&out);
  EXPECT_EQ(out.size(), 1u);  // no empty datagram at the end
}

}  // namespace
}  // namespace relay_client
