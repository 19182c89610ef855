// The small text rules that the server, relay-client and relay-conf share (platform/ascii.hpp,
// and the port reading in platform/node_addr.hpp).
#include "platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/node_addr.hpp"

namespace {

using namespace std::string_literals;

TEST(Shown, EveryByteComesOutPrintableAndTheQuoteCannotBeClosedEarly) {
  struct Case {
    std::string bytes;
    char quote;
    std::string shown;
  } cases[] = {
      {"plain text", '"', "plain text"},
      {"say \"hi\" \\o/", '"', "say \\\"hi\\\" \\\\o/"},
      {"it's", '\'', "it\\'s"},
      {"it's \"x\"", '\0', "it's \"x\""},  // no quote mark: only the backslash is doubled
      {"\n\r\t\x1B[2J"s, '"', "\\x0a\\x0d\\x09\\x1b[2J"},
      {"\0\x7F\x80\xFF"s, '\0', "\\x00\\x7f\\x80\\xff"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    append_shown(c.bytes, c.quote, &out);
    EXPECT_EQ(out, "<" + c.shown) << c.shown;
  }
  // Whatever the input, the output is printable ASCII: it cannot end or garble a line.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string out;
  append_shown(all, '"', &out);
  for (const char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
}

TEST(LineSafe, EveryControlByteButTabIsEscapedAndTheRestKept) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain \\n text", "plain \\n text"},  // a backslash stays single
      {"a\nb\rc", "a\\nb\\rc"},
      {"\x1B[2K\x1B[1A\r\a"s, "\\x1b[2K\\x1b[1A\\r\\x07"},
      {"\0\t\x1F\x7F"s, "\\x00\t\\x1f\\x7f"},
      {"caf\xC3\xA9 \x80\xFF"s, "caf\xC3\xA9 \x80\xFF"s},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    append_line_safe(c.text, &out);
    EXPECT_EQ(out, "<" + c.shown) << c.shown;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string out;
  append_line_safe(all, &out);
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u == '\t' || (u >= 0x20 && u != 0x7F)) << static_cast<int>(u);
  }
}

TEST(Shown, QuotedCannotBeClosedEarly) {
  EXPECT_EQ(quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\x0a\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

TEST(Decimal, DigitsOnlyWithinTheLimitAndPortsFromZeroTo65535) {
  struct Case {
    std::string text;
    std::optional<uint64_t> decimal;  // read_decimal(text, 65535)
  } cases[] = {
      {"0", 0},        {"9000", 9000},        {"09000", 9000},       {"65535", 65535},
      {"65536", {}},   {"", {}},              {"-1", {}},            {"+1", {}},
      {" 1", {}},      {"1 ", {}},            {"1.0", {}},           {"0x10", {}},
      {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_decimal(c.text, 65535), c.decimal) << c.text;
    const std::optional<uint16_t> port = parse_port_number(c.text);
    EXPECT_EQ(port.has_value(), c.decimal.has_value()) << c.text;
    if (port && c.decimal) {
      EXPECT_EQ(*port, *c.decimal) << c.text;
    }
  }
  EXPECT_TRUE(is_port_number(0));
  EXPECT_TRUE(is_port_number(65535));
  EXPECT_FALSE(is_port_number(-1));
  EXPECT_FALSE(is_port_number(65536));
}

TEST(AsciiLower, LettersOnly) {
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('a'), 'a');
  EXPECT_EQ(ascii_lower('@'), '@');  // the bytes on either side of the capitals stay
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
}

}  // namespace
