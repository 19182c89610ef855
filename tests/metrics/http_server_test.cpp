// The scrape server over 127.0.0.1: what each kind of request gets, and the header timeout that
// ends a connection that never finishes its request.
#include "metrics/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "metrics/gzip.hpp"
#include "support/loopback_tcp.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<HttpServer> start(std::atomic<int>* renders) {
  std::unique_ptr<HttpServer> server;
  const Error err = HttpServer::start(htonl(INADDR_LOOPBACK), 0, "/metrics",
                                      [renders] {
                                        ++*renders;
                                        return std::string("up 1\n");
                                      },
                                      &server);
  EXPECT_TRUE(err.ok()) << err.text();
  return server;
}

// What the server sends back to `request`, up to its closing the connection.
std::string exchange(int port, const std::string& request) {
  const int fd = connect_loopback_tcp(port);
  if (fd < 0) return "no connection";
  std::string reply;
  if (send_all_text(fd, request)) reply = read_until_closed(fd, 5000ms);
  ::close(fd);
  return reply;
}

TEST(HttpServer, EachKindOfRequestGetsItsAnswerAndOnlyAScrapeRenders) {
  std::atomic<int> renders{0};
  const std::unique_ptr<HttpServer> server = start(&renders);
  ASSERT_TRUE(server);
  const std::string body_200 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string reply;  // the whole reply, or its status line when it ends with "\r\n"
    int renders;        // renders after this row, in total
  } const cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", body_200 + "up 1\n", 1},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", body_200 + "up 1\n", 2},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", body_200, 3},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", 3},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", 3},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", 3},
      // Asked for gzip: the same text, packed (its bytes are gzip_test's).
      {"GET /metrics HTTP/1.1\r\naccept-encoding:  gzip \r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
       "Content-Length: " + std::to_string(gzip("up 1\n")->size()) +
           "\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n" +
           *gzip("up 1\n"),
       4},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string reply = exchange(server->port(), c.request);
    if (c.reply.ends_with("\r\n") && !c.reply.ends_with("\r\n\r\n")) {
      EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(renders.load(), c.renders);
  }
}

// Bounded by wall-clock time: a "Timing" suite, run alone.
TEST(HttpServerTiming, AConnectionThatNeverFinishesItsRequestIsClosedAfterTheHeaderTimeout) {
  std::atomic<int> renders{0};
  const std::unique_ptr<HttpServer> server = start(&renders);
  ASSERT_TRUE(server);
  const int fd = connect_loopback_tcp(server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all_text(fd, "GET /metrics HTTP/1.1\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_until_closed(fd, 5000ms), "");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_GE(took, std::chrono::milliseconds(HttpServer::kHeaderTimeoutMs - 100));
  EXPECT_LT(took, std::chrono::milliseconds(HttpServer::kHeaderTimeoutMs + 1000));
  EXPECT_EQ(renders.load(), 0);
}

}  // namespace
