// ClientSocket's errors name the system call that failed and the address, never another call.
#include "client_socket.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace relay_client {
namespace {

const NodeAddr kLoopbackAny = NodeAddr::from_host(0x7F000001u, 0);

TEST(ClientSocketErrors, EachNamesTheCallThatFailed) {
  ClientSocket held;
  ASSERT_TRUE(ClientSocket::bind_to(kLoopbackAny, &held).ok());
  const NodeAddr taken = held.local_address();
  ClientSocket again;
  EXPECT_EQ(ClientSocket::bind_to(taken, &again).text(),
            "bind udp4 " + taken.text() + ": Address already in use");

  // No descriptor left: socket() itself fails, and the text says so. In a child, whose limit
  // can be lowered without disturbing the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    ClientSocket s;
    const std::string bound = ClientSocket::bind_to(kLoopbackAny, &s).text();
    const std::string connected = ClientSocket::connect_to(taken, &s).text();
    const bool ok = bound == "socket udp4 127.0.0.1:0: Too many open files" &&
                    connected == "socket udp4 " + taken.text() + ": Too many open files";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "socket() failures must read \"socket udp4 ADDR: reason\"";
}

}  // namespace
}  // namespace relay_client
