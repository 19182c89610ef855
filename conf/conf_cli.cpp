#include "conf_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "conf_check.hpp"
#include "conf_gen.hpp"
#include "conf_report.hpp"
#include "config/config.hpp"
#include "host_facts.hpp"
#include "platform/ascii.hpp"
#include "platform/command_line.hpp"
#include "platform/file.hpp"
#include "relay_version.hpp"

namespace relay_conf {

namespace {

// relay-conf reads its command line with the reader it shares with relay-client
// (platform/command_line.hpp). The command is the first operand, so options may stand before it
// or after it.
enum class Command { kAny, kCheck, kGen };

struct OptionRow {
  std::string_view name;
  std::string_view alias;  // a second spelling, or empty
  bool takes_value;
  Command command;  // the command that reads it
};

constexpr OptionRow kOptionRows[] = {
    {"--name", "", true, Command::kCheck},
    {"--reload", "", false, Command::kCheck},
    {"--ports", "", true, Command::kGen},
    {"--ip", "", true, Command::kGen},
    {"--output", "-o", true, Command::kGen},
    {"--help", "-h", false, Command::kAny},
    {"--version", "", false, Command::kAny},
};

struct CommandLine {
  std::vector<std::string> operands;  // the command first
  std::vector<std::pair<const OptionRow*, std::string>> options;  // in the order given
  bool help = false;
  bool version = false;

  // The value of the last `name` given, or none.
  std::optional<std::string> value(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [row, text] : options) {
      if (row->name == name) found = text;
    }
    return found;
  }
};

// Splits `args` into options and operands. Reading goes on past a fault, so that --help is
// answered wherever it stands (but not where it is an option's value); the first fault is
// returned.
Error split_command_line(const std::vector<std::string>& args, CommandLine* out) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  Error first;
  for (const CommandLineItem& item :
       read_command_line(views, std::span<const OptionRow>(kOptionRows),
                         [](const OptionRow& row) { return row.takes_value; })) {
    const std::string name(item.name);
    std::string fault;
    switch (item.kind) {
      case CommandLineItem::kOperand:
        out->operands.push_back(name);
        continue;
      case CommandLineItem::kUnknown:
        fault = "unknown option " + quoted(name) + " (see relay-conf --help)";
        break;
      case CommandLineItem::kMissingValue:
        fault = name + " needs a value";
        break;
      case CommandLineItem::kUnwantedValue:
        fault = name + " takes no value";
        break;
      case CommandLineItem::kOption: {
        const OptionRow& row = kOptionRows[item.row];
        if (row.name == "--help") out->help = true;
        if (row.name == "--version") out->version = true;
        out->options.emplace_back(&row, std::string(item.value));
        continue;
      }
    }
    if (first.ok()) first = Error::msg(std::move(fault));
  }
  return first;
}

// Refuses an option that the command does not read.
Error options_of(const CommandLine& line, Command command, std::string_view command_name) {
  for (const auto& [row, value] : line.options) {
    if (row->command != Command::kAny && row->command != command) {
      return Error::msg(std::string(command_name) + " takes no " + std::string(row->name) +
                        " (see relay-conf --help)");
    }
  }
  return Error();
}

int help(std::string* out) {
  *out += usage_text();
  return kExitClean;
}

int trouble(const Error& e, std::string* err) {
  *err += "relay-conf: " + e.text() + "\n";
  return kExitTrouble;
}

int check_command(const CommandLine& line, std::string* out, std::string* err) {
  if (Error e = options_of(line, Command::kCheck, "check"); !e.ok()) return trouble(e, err);
  // --name SHOWN: the name that the report gives the file, for a copy checked in its place.
  const std::string shown = line.value("--name").value_or("");
  // --reload: the file is for a running server's reload (the systemd unit's ExecReload=).
  const CheckFor purpose = line.value("--reload") ? CheckFor::kReload : CheckFor::kStart;
  if (line.operands.size() != 2) {
    *err += "relay-conf: check takes one file: "
            "relay-conf check [--name SHOWN] [--reload] FILE\n";
    return kExitTrouble;
  }
  const std::string& path = line.operands[1];
  const std::string& file = shown.empty() ? path : shown;
  std::string bytes;
  CheckResult result;
  try {
    if (Error e = read_file(path, &bytes); !e.ok()) {
      *err += "relay-conf: cannot read the configuration: " + e.text() + "\n";
      return kExitTrouble;
    }
    // The packet filter is read (nft runs) only for a file that turns the fast path on.
    Config config;
    const bool offload =
        decode_relay_conf(bytes, &config).ok() && config.Offload.value_or(false);
    result = check_conf(bytes, read_host_facts(path, offload), purpose);
  } catch (const std::bad_alloc&) {
    // The file, or what reading it takes, does not fit in memory: the server could not read it
    // either.
    bytes = std::string();
    *err += "relay-conf: cannot read the configuration: " + path +
            " does not fit in this process's memory\n";
    return kExitTrouble;
  }
  TextPositions positions(bytes);
  for (const Finding& f : result.findings) *out += render_finding(file, positions, f) + "\n";
  *out += render_summary(file, result) + "\n";
  return result.problems > 0 ? kExitProblems : kExitClean;
}

// What `gen` was asked for.
struct GenArgs {
  GenRequest request;
  std::string output;  // the file to write, or "" for standard output
};

// Reads gen's options; both --ports and --ip are required.
Error parse_gen_args(const CommandLine& line, GenArgs* out) {
  if (Error e = options_of(line, Command::kGen, "gen"); !e.ok()) return e;
  if (line.operands.size() > 1) {
    return Error::msg("gen: unexpected argument " + quoted(line.operands[1]) +
                      " (see relay-conf --help)");
  }
  const std::optional<std::string> ports = line.value("--ports");
  const std::optional<std::string> ip = line.value("--ip");
  if (!ports || !ip) return Error::msg("gen needs --ports FIRST-LAST and --ip ADDRESS");
  if (Error e = parse_port_range(*ports, &out->request); !e.ok()) return e;
  if (Error e = parse_gen_ip(*ip, &out->request); !e.ok()) return e;
  if (const std::optional<std::string> output = line.value("--output")) {
    if (output->empty()) return Error::msg("-o: the file name is empty");
    out->output = *output;
  }
  return Error();
}

// The configuration goes to standard output; a warning when that is a file others may read,
// since it now holds keys.
int gen_to_stdout(const std::string& text, std::string* out, std::string* err) {
  *out += text;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      others_access(st.st_mode) != OthersAccess::kNone) {
    *err += "relay-conf: standard output is a file that group or others can read or write, "
            "and it now holds keys: chmod 600 it (or use -o FILE)\n";
  }
  return kExitClean;
}

// The configuration goes to a new file of mode 0600.
int gen_to_file(const GenArgs& gen, const std::string& text, std::string* err) {
  if (Error e = write_new_file(gen.output, text); !e.ok()) {
    *err += "relay-conf: " + e.text() + "\n";
    return kExitTrouble;
  }
  const int64_t count = gen.request.last_port - gen.request.first_port + 1;
  *err += "relay-conf: wrote " + std::to_string(count) + (count == 1 ? " service" : " services") +
          " to " + gen.output + " (mode 0600)\n";
  return kExitClean;
}

int gen_command(const CommandLine& line, std::string* out, std::string* err) {
  GenArgs gen;
  std::string text;
  Error e = parse_gen_args(line, &gen);
  if (e.ok()) e = generate(gen.request, &text);
  if (!e.ok()) return trouble(e, err);
  return gen.output.empty() ? gen_to_stdout(text, out, err) : gen_to_file(gen, text, err);
}

}  // namespace

std::string usage_text() {
  return R"(Usage: relay-conf check [--name SHOWN] [--reload] FILE
       relay-conf gen --ports FIRST-LAST --ip ADDRESS [-o FILE]
       relay-conf --version | --help

check FILE   reads a relay-server configuration as the server reads it and reports every
             problem and warning, one a line, as FILE:LINE:COLUMN: problem|warning: what is
             wrong; how to mend it, then a summary line. A problem is something that makes the
             server run open, run otherwise than written, or not run at all; a warning is
             something that works as written but is probably not meant. No key, nor any part
             of one, is ever printed.
             Exit status: 0 no problem (warnings allowed), 1 problems, 2 the file cannot be read.
  --name SHOWN        give the file this name in the report (for a copy of the file checked
                      in its place)
  --reload            check the file for a reload of the running server: a file without
                      "reload" is a problem, since the reload signal would end the server

gen          writes a configuration with one service for each port from FIRST to LAST on
             ADDRESS, each with its own random 256-bit key from the system's random source.
  --ports FIRST-LAST  the ports (or one port), from 1 to 65535
  --ip ADDRESS        the IPv4 address the services listen on, or 0.0.0.0 for every address
  -o, --output FILE   write to FILE, created with mode 0600; an existing file is never
                      overwritten. Without it the configuration goes to standard output.
             Exit status: 0 written, 2 a usage error or the file cannot be written.

  --version    print the version
  -h, --help   show this text (also after check or gen)

Options may stand before or after the command; an option's value follows it as the next
argument or after "=" (--name=SHOWN), as relay-client reads its options.
)";
}

int run_cli(const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (args.empty()) {
    *err += usage_text();
    return kExitTrouble;
  }
  CommandLine line;
  const Error fault = split_command_line(args, &line);
  // Help is answered before anything else is read.
  if (line.help) return help(out);
  if (!fault.ok()) return trouble(fault, err);
  if (line.version) {
    *out += std::string("relay-conf ") + RELAY_VERSION + "\n";
    return kExitClean;
  }
  if (line.operands.empty()) {
    return trouble(Error::msg("no command; give check or gen (see relay-conf --help)"), err);
  }
  const std::string& cmd = line.operands[0];
  if (cmd == "check") return check_command(line, out, err);
  if (cmd == "gen") return gen_command(line, out, err);
  return trouble(
      Error::msg("unknown command " + quoted(cmd) + "; give check or gen (see relay-conf --help)"),
      err);
}

}  // namespace relay_conf
