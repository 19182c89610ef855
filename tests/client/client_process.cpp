/*
 * Starts the client and relay processes for the end-to-end tests and finds ports for them.
 * ClientProcess settles the child's environment and standard input before its base class starts
 * it. HeldPort picks and keeps a UDP port; start_relay_on_free_port lets that port go just before
 * start_relay binds it, and tries again when that fails.
 */
#include "client_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

extern char** environ;

namespace client_e2e {

namespace {

// Drops any RELAY_KEY of the test's own environment, so a key set in the developer's shell cannot
// reach the client. No key leaves the variable unset; an empty key sets it to nothing, which the
// client can tell apart.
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
                             std::optional<std::string> key, e2e::ChildOptions streams)
    : ChildProcess(RELAY_CLIENT_BIN, args, [&] {
        // Set after the caller's choices, so these two win over whatever streams held.
        streams.stdin_pipe = true;
        streams.env = environment_with_key(key);
        return std::move(streams);
      }()) {}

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

HeldPort::HeldPort() {
  // After 20 failed tries the object stays without a port, and held() is false.
  for (int attempt = 0; attempt < 20 && !hold(e2e::free_udp_port()); ++attempt) {
  }
}

HeldPort::HeldPort(uint16_t port) { hold(port); }

bool HeldPort::hold(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(fd, sa, sizeof addr) != 0 || ::connect(fd, sa, sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  port_ = port;
  return true;
}

// Keeps port_, so port() still names the number for whoever binds it next. Calling it again does
// nothing.
void HeldPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<e2e::ServerProcess> start_relay(e2e::TempDir& dir, uint16_t port) {
  const std::string conf =
      dir.write("relay_conf_" + std::to_string(port) + ".json",
                e2e::config_json({{"127.0.0.1", port}}));
  auto server = std::make_unique<e2e::ServerProcess>(std::vector<std::string>{conf});
  if (!e2e::wait_udp_bound(server->pid(), htonl(INADDR_LOOPBACK), port, e2e::kMustHappen)) {
    return nullptr;
  }
  return server;
}

std::unique_ptr<e2e::ServerProcess> start_relay_on_free_port(e2e::TempDir& dir,
                                                             uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    HeldPort picked;
    picked.release();
    // On failure the next round picks a new port; *port is written only on success.
    if (auto server = start_relay(dir, picked.port())) {
      *port = picked.port();
      return server;
    }
  }
  return nullptr;
}

uint16_t announced_bridge_port(const std::string& err_text) {
  static const std::regex re("bridging 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  if (!std::regex_search(err_text, m, re)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1].str()));
}

}  // namespace client_e2e
