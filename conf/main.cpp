// relay-conf: checks and generates relay-server configuration files (see conf_cli.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "conf_cli.hpp"
#include "platform/fd_io.hpp"
#include "platform/process_start.hpp"

int main(int argc, char** argv) {
  // Before anything opens a descriptor (gen's output file): no file may become standard
  // output or standard error.
  // A closed standard output takes /dev/null, where a configuration would vanish: what goes
  // there then counts as not written.
  const bool stdout_closed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0;
  if (Error e = keep_standard_descriptors(); !e.ok()) return relay_conf::kExitTrouble;
  // A reader that goes away (relay-conf check FILE | head) fails a write, and kills nothing.
  ignore_broken_pipes();
  // It reads every key of a configuration, and gen makes new ones: no core dump of them.
  static_cast<void>(forbid_core_dumps());

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string out;
  std::string err;
  int status = relay_conf::kExitTrouble;
  try {
    status = relay_conf::run_cli(args, &out, &err);
  } catch (const std::bad_alloc&) {
    // check reads a file that does not fit in memory as a reading failure (run_cli); this is
    // anything else, such as the report of such a file.
    out.clear();
    err = "relay-conf: out of memory\n";
    status = relay_conf::kExitTrouble;
  }
  // A configuration that could not be written out whole is not a configuration.
  if (!out.empty()) {
    Error written = stdout_closed ? Error::msg("standard output is closed") : Error();
    if (written.ok()) {
      if (Error e = write_all(STDOUT_FILENO, out); !e.ok()) {
        written = Error::msg("cannot write to standard output: " + e.text());
      }
    }
    if (!written.ok()) {
      err += "relay-conf: " + written.text() + "\n";
      if (status == relay_conf::kExitClean) status = relay_conf::kExitTrouble;
    }
  }
  static_cast<void>(write_all(STDERR_FILENO, err));
  return status;
}
