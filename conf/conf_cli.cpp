#include "conf_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string_view>

#include "conf_check.hpp"
#include "conf_gen.hpp"
#include "host_facts.hpp"
#include "platform/ascii.hpp"
#include "platform/file.hpp"
#include "relay_version.hpp"

namespace relay_conf {

namespace {

// Whether a command's arguments ask for help: "-h" or "--help" where an option may stand (not
// as the value of an option in `valued`, which take one). Help is answered before anything
// else is read, as the top-level --help is.
bool asks_for_help(const std::vector<std::string>& args,
                   std::initializer_list<std::string_view> valued) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
    for (std::string_view v : valued) {
      if (args[i] == v) {
        ++i;  // its value
        break;
      }
    }
  }
  return false;
}

int help(std::string* out) {
  *out += usage_text();
  return kExitClean;
}

int check_command(const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (asks_for_help(args, {"--name"})) return help(out);
  // --name SHOWN: the name that the report gives the file. The systemd unit checks the copy
  // that systemd hands the server, and reports it under the installed path.
  std::string shown;
  size_t at = 1;
  if (args.size() > 1 && args[1] == "--name") {
    if (args.size() < 3) {
      *err += "relay-conf: --name needs a value\n";
      return kExitTrouble;
    }
    shown = args[2];
    at = 3;
  }
  if (args.size() != at + 1) {
    *err += "relay-conf: check takes one file: relay-conf check [--name SHOWN] FILE\n";
    return kExitTrouble;
  }
  const std::string& path = args[at];
  const std::string& file = shown.empty() ? path : shown;
  std::string bytes;
  if (Error e = read_file(path, &bytes); !e.ok()) {
    *err += "relay-conf: cannot read the configuration: " + e.text() + "\n";
    return kExitTrouble;
  }
  const CheckResult result = check_conf(bytes, read_host_facts(path));
  for (const Finding& f : result.findings) *out += render_finding(file, bytes, f) + "\n";
  *out += render_summary(file, result) + "\n";
  return result.problems > 0 ? kExitProblems : kExitClean;
}

// What `gen` was asked for.
struct GenArgs {
  GenRequest request;
  std::string output;  // the file to write, or "" for standard output
};

// Reads gen's options; both --ports and --ip are required.
Error parse_gen_args(const std::vector<std::string>& args, GenArgs* out) {
  bool have_ports = false;
  bool have_ip = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--ports" || a == "--ip" || a == "-o" || a == "--output") && i + 1 >= args.size()) {
      return Error::msg(a + " needs a value");
    }
    Error e;
    if (a == "--ports") {
      e = parse_port_range(args[++i], &out->request);
      have_ports = true;
    } else if (a == "--ip") {
      e = parse_gen_ip(args[++i], &out->request);
      have_ip = true;
    } else if (a == "-o" || a == "--output") {
      out->output = args[++i];
      if (out->output.empty()) e = Error::msg("-o: the file name is empty");
    } else {
      e = Error::msg("gen: unknown argument " + quoted(a) + " (see relay-conf --help)");
    }
    if (!e.ok()) return e;
  }
  if (!have_ports || !have_ip) return Error::msg("gen needs --ports FIRST-LAST and --ip ADDRESS");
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

int gen_command(const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (asks_for_help(args, {"--ports", "--ip", "-o", "--output"})) return help(out);
  GenArgs gen;
  std::string text;
  Error e = parse_gen_args(args, &gen);
  if (e.ok()) e = generate(gen.request, &text);
  if (!e.ok()) {
    *err += "relay-conf: " + e.text() + "\n";
    return kExitTrouble;
  }
  return gen.output.empty() ? gen_to_stdout(text, out, err) : gen_to_file(gen, text, err);
}

}  // namespace

std::string usage_text() {
  return R"(Usage: relay-conf check [--name SHOWN] FILE
       relay-conf gen --ports FIRST-LAST --ip ADDRESS [-o FILE]
       relay-conf --version | --help

check FILE   reads a relay-server configuration as the server reads it and reports every
             problem and warning, one a line, as FILE:LINE:COLUMN: problem|warning: what is
             wrong; how to mend it, then a summary line. A problem is something that makes the
             server run open, run otherwise than written, or not run at all; a warning is
             something that works as written but is probably not meant. No key, nor any part
             of one, is ever printed.
             Exit status: 0 no problem (warnings allowed), 1 problems, 2 the file cannot be read.
  --name SHOWN        give the file this name in the report (for a copy of the file, such as
                      the one systemd hands the server)

gen          writes a configuration with one service for each port from FIRST to LAST on
             ADDRESS, each with its own random 256-bit key from the system's random source.
  --ports FIRST-LAST  the ports (or one port), from 1 to 65535
  --ip ADDRESS        the IPv4 address the services listen on, or 0.0.0.0 for every address
  -o, --output FILE   write to FILE, created with mode 0600; an existing file is never
                      overwritten. Without it the configuration goes to standard output.
             Exit status: 0 written, 2 a usage error or the file cannot be written.

  --version    print the version
  -h, --help   show this text (also after check or gen)
)";
}

int run_cli(const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (args.empty()) {
    *err += usage_text();
    return kExitTrouble;
  }
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h") return help(out);
  if (cmd == "--version") {
    *out += std::string("relay-conf ") + RELAY_VERSION + "\n";
    return kExitClean;
  }
  if (cmd == "check") return check_command(args, out, err);
  if (cmd == "gen") return gen_command(args, out, err);
  *err += "relay-conf: unknown command " + quoted(cmd) + "; give check or gen (see relay-conf --help)\n";
  return kExitTrouble;
}

}  // namespace relay_conf
