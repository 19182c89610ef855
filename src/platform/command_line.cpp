#include "platform/command_line.hpp"

std::vector<CommandLineItem> read_command_line(std::span<const std::string_view> args,
                                               const FindOption& find) {
  std::vector<CommandLineItem> items;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      CommandLineItem operand;
      operand.name = arg;
      items.push_back(operand);
      continue;
    }
    const size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    CommandLineItem item;
    item.name = arg.substr(0, eq);
    const std::optional<OptionFound> found = find(item.name);
    if (!found) {
      item.kind = CommandLineItem::kUnknown;
    } else {
      item.row = found->row;
      item.kind = CommandLineItem::kOption;
      if (found->takes_value) {
        if (eq != std::string_view::npos) {
          item.value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          item.value = args[++i];
        } else {
          item.kind = CommandLineItem::kMissingValue;
        }
      } else if (eq != std::string_view::npos) {
        item.kind = CommandLineItem::kUnwantedValue;
      }
    }
    items.push_back(item);
  }
  return items;
}
