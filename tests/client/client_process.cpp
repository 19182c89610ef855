#include "client_process.hpp"

#include <regex>

extern char** environ;

namespace client_e2e {

namespace {

std::vector<std::string> environment_with_key(const std::optional<std::string>& key) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("RELAY_KEY=")) env.emplace_back(*e);
  }
  if (key) env.push_back("RELAY_KEY=" + *key);
  return env;
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& args,
                             std::optional<std::string> key)
    : ChildProcess(RELAY_CLIENT_BIN, args,
                   {.stdin_pipe = true, .env = environment_with_key(key)}) {}

bool ClientProcess::wait_for_err(std::string_view needle, Millis timeout) const {
  return wait_until(
      [&](const std::string&, const std::string& err) {
        return err.find(needle) != std::string::npos;
      },
      timeout);
}

bool ClientProcess::wait_for_out_size(size_t size, Millis timeout) const {
  return wait_until([&](const std::string& out, const std::string&) { return out.size() >= size; },
                    timeout);
}

uint16_t announced_bridge_port(const std::string& err_text) {
  static const std::regex re("bridging 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  if (!std::regex_search(err_text, m, re)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1].str()));
}

}  // namespace client_e2e
