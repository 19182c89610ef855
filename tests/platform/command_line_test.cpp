// The one command-line reader: what each argument is, in order, past faults.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string_view name;
  std::string_view alias;
  bool takes_value;
};

constexpr Row kRows[] = {
    {"--name", "", true},
    {"--output", "-o", true},
    {"--help", "-h", false},
};

// The items as text: "opt:ROW=VALUE", "arg:TEXT", "unknown:NAME", "missing:ROW",
// "unwanted:ROW", separated by blanks.
std::string read(std::vector<std::string_view> args) {
  std::ostringstream out;
  for (const CommandLineItem& item : read_command_line(
           args, std::span<const Row>(kRows), [](const Row& r) { return r.takes_value; })) {
    switch (item.kind) {
      case CommandLineItem::kOption:
        out << "opt:" << item.row << "=" << item.value << " ";
        break;
      case CommandLineItem::kOperand:
        out << "arg:" << item.name << " ";
        break;
      case CommandLineItem::kUnknown:
        out << "unknown:" << item.name << " ";
        break;
      case CommandLineItem::kMissingValue:
        out << "missing:" << item.row << " ";
        break;
      case CommandLineItem::kUnwantedValue:
        out << "unwanted:" << item.row << " ";
        break;
    }
  }
  return out.str();
}

TEST(CommandLine, EachArgumentIsOneItemInOrder) {
  struct Case {
    std::vector<std::string_view> args;
    std::string items;
  };
  const Case cases[] = {
      {{}, ""},
      {{"check", "f.json"}, "arg:check arg:f.json "},
      {{"--name", "x", "check"}, "opt:0=x arg:check "},
      {{"--name=a=b"}, "opt:0=a=b "},         // the first "=" ends the name
      {{"--name="}, "opt:0= "},               // an empty value is a value
      {{"--name", "--help"}, "opt:0=--help "},  // the next argument is the value, whatever it is
      {{"-o", "out"}, "opt:1=out "},
      {{"-o=out"}, "unknown:-o=out "},        // "=" belongs to long options only
      {{"-h", "--help"}, "opt:2= opt:2= "},
      {{"--help=yes"}, "unwanted:2 "},
      {{"--name"}, "missing:0 "},
      {{"-", "x"}, "arg:- arg:x "},           // "-" alone is an operand
      // Reading goes on past a fault.
      {{"--bogus", "--key=k", "--help", "--output"}, "unknown:--bogus unknown:--key opt:2= missing:1 "},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string_view a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(read(c.args), c.items) << joined;
  }
}

}  // namespace
