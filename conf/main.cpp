// relay-conf: checks and generates relay-server configuration files (see conf_cli.hpp).
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "conf_cli.hpp"
#include "platform/fd_io.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string out;
  std::string err;
  int status = relay_conf::run_cli(args, &out, &err);
  // A configuration that could not be written out whole is not a configuration.
  if (!write_all(STDOUT_FILENO, out).ok() && status == relay_conf::kExitClean) {
    status = relay_conf::kExitTrouble;
  }
  static_cast<void>(write_all(STDERR_FILENO, err));
  return status;
}
