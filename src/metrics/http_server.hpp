// A small HTTP/1.1 server for scrapes: one thread, one epoll loop, non-blocking sockets.
//
// The metrics endpoint must answer while other clients hold it: a client that sends half a
// request and waits, a thousand that connect and send nothing. A thread per connection (as
// civetweb has) is held by each of them until its timeout, and a scrape queues behind them. Here
// no client holds anything but its own connection's few bytes:
//   - at most kMaxConnections at once; one more accepted closes the oldest that has not sent a
//     whole request yet, so that a new scrape always gets in;
//   - a request's header must be whole within kHeaderTimeoutMs of the accept, and at most
//     kMaxHeaderBytes long;
//   - an answer must be taken by the client within kWriteTimeoutMs;
//   - one request per connection (the answer says "Connection: close"), so no connection idles
//     between requests.
// GET (and HEAD) of `path` is answered with what `render` returns, made on the server's thread
// when the request is whole, gzipped when the request accepts it (metrics/gzip.hpp); any other path is 404, another method 405, a request that cannot
// be read 400. Nothing here touches a relay worker: `render` reads the services' counters only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

class HttpServer {
 public:
  static constexpr int kMaxConnections = 1024;
  static constexpr int kHeaderTimeoutMs = 2000;
  static constexpr int kWriteTimeoutMs = 10000;
  static constexpr size_t kMaxHeaderBytes = 8192;

  // Listens on TCP `ip_be` (network byte order; none: every local IPv4 address) and `port` (0:
  // one the system chooses) and serves from then on, on a thread of its own. On failure nothing
  // is left running and the error reads "STEP: reason" (socket, bind, listen, ...).
  static Error start(std::optional<uint32_t> ip_be, uint16_t port, std::string path,
                     std::function<std::string()> render, std::unique_ptr<HttpServer>* out);
  // Stops the loop and closes every connection and the listener.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on.
  uint16_t port() const;

  struct Loop;

 private:
  explicit HttpServer(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};
