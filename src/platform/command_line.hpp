// Reading a command line: the one reader of relay-client's and relay-conf's options. An option
// that takes a value is "--name VALUE" or "--name=VALUE" (a short spelling such as "-o" takes
// the next argument only); a flag takes none; an argument that does not begin with "-", or is
// "-" alone, is an operand. Each program keeps its own table of options, what it does with
// them, and its own wording of every fault.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct CommandLineItem {
  enum Kind {
    kOption,         // a known option, with its value when it takes one
    kOperand,        // `name` is the argument
    kUnknown,        // `name` is no option of the table
    kMissingValue,   // the option takes a value, and the line ends after it
    kUnwantedValue,  // a flag given "=VALUE"
  };
  Kind kind = kOperand;
  size_t row = 0;          // kOption, kMissingValue, kUnwantedValue: the option's row
  std::string_view name;   // the option as given, without "=VALUE"; or the operand
  std::string_view value;  // kOption: the value, when it takes one
};

struct OptionFound {
  size_t row;
  bool takes_value;
};
// Finds an option by a spelling of its name; none when it is no option.
using FindOption = std::function<std::optional<OptionFound>(std::string_view name)>;

// Every argument as an item, in order; reading goes on past a fault, so that a caller may
// answer --help wherever it stands, or stop at the first fault.
std::vector<CommandLineItem> read_command_line(std::span<const std::string_view> args,
                                               const FindOption& find);

// The same over a table whose rows have `name` and `alias` (a second spelling, or empty);
// `takes_value(row)` says whether a row's option takes a value.
template <typename Row, typename TakesValue>
std::vector<CommandLineItem> read_command_line(std::span<const std::string_view> args,
                                               std::span<const Row> rows,
                                               TakesValue takes_value) {
  return read_command_line(args, [&](std::string_view name) -> std::optional<OptionFound> {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name == name || (!rows[i].alias.empty() && rows[i].alias == name)) {
        return OptionFound{i, takes_value(rows[i])};
      }
    }
    return std::nullopt;
  });
}
