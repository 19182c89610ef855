// relay-conf's command line: `check FILE`, `gen --ports A-B --ip ADDR [-o FILE]`, `--version`,
// `--help`. Kept apart from main() so that tests run it in memory.
#pragma once

#include <string>
#include <vector>

namespace relay_conf {

// Exit statuses of relay-conf.
inline constexpr int kExitClean = 0;     // check: no problem (warnings allowed); others: done
inline constexpr int kExitProblems = 1;  // check: problems found
inline constexpr int kExitTrouble = 2;   // the file cannot be read or written; a usage error

// Runs relay-conf with `args` (without the program name); what it prints goes to `out`
// (standard output) and `err` (standard error). Returns the exit status.
int run_cli(const std::vector<std::string>& args, std::string* out, std::string* err);

std::string usage_text();

}  // namespace relay_conf
