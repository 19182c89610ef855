// The end-to-end tests' side of the metrics endpoint: a configuration with a "metrics" member,
// the port the server says it listens on, and one scrape, every wait bounded.
#pragma once

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/loopback_tcp.hpp"

namespace e2e {

// {"services":[...],"metrics":{"ip":"127.0.0.1","port":PORT}}
inline std::string config_with_metrics(const std::vector<ServiceConf>& services, int port) {
  std::string json = config_json(services);
  json.erase(json.rfind('}'));
  return json + R"(,"metrics":{"ip":"127.0.0.1","port":)" + std::to_string(port) + "}}";
}

// The body of GET /metrics, or "" when the request fails or takes longer than `budget`.
inline std::string scrape(int port, Millis budget = kMustHappen) {
  const int fd = connect_loopback_tcp(port);
  if (fd < 0) return "";
  std::string reply;
  if (send_all_text(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    reply = read_until_closed(fd, budget);
  }
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return "";
  return reply.substr(body + 4);
}

// The port of the "Metrics: http://127.0.0.1:PORT/metrics" line, once written; 0 when none is.
inline int metrics_port(const ServerProcess& server) {
  static const std::regex kLine(R"((?:^|\n)Metrics: http://127\.0\.0\.1:(\d+)/metrics\n)");
  int port = 0;
  server.wait_until(
      [&](const std::string& out, const std::string&) {
        std::smatch m;
        if (!std::regex_search(out, m, kLine)) return false;
        port = std::stoi(m[1]);
        return true;
      },
      kMustHappen);
  return port;
}

}  // namespace e2e
