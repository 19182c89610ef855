// The receive loop of one service as its peers see it: forwarding between the two admitted
// nodes, answers to control datagrams of admitted nodes, and datagrams that are dropped.
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kDupAuth = "addr is valid , it's a dup auth request";
const std::string kUnknown = "unknown packet, abort it";

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ready()) << svc_.server().err(); }
  void TearDown() override { svc_.finish(); }

  ServerProcess& server() { return svc_.server(); }

  RunningService svc_;
};

TEST_F(Relay, AdmittedPairExchangesDatagramsUnchanged) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  ASSERT_TRUE(svc_.admit(b, "b", "r1", 2));
  const size_t mark = server().log_mark();

  const std::string binary("\x00\x01\xFE\xFF\x00 \n\r", 8);
  for (const std::string& payload : {std::string("hello"), binary, std::string("x"),
                                     std::string(1499, 'm'), std::string("\x7F", 1)}) {
    EXPECT_TRUE(svc_.expect_relayed(a, b, payload)) << printable(payload.substr(0, 20));
    EXPECT_TRUE(svc_.expect_relayed(b, a, payload)) << printable(payload.substr(0, 20));
  }

  // 1500 bytes pass whole; anything longer arrives as its first 1500 bytes.
  std::string big(1600, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
  EXPECT_TRUE(svc_.expect_relayed(a, b, big.substr(0, 1500)));
  EXPECT_TRUE(svc_.expect_relayed(a, b, big, big.substr(0, 1500)));
  EXPECT_TRUE(svc_.expect_relayed(b, a, big, big.substr(0, 1500)));
  EXPECT_TRUE(svc_.expect_relayed(a, b, big.substr(0, 1501), big.substr(0, 1500)));
  // The buffer is reused: a short datagram after a long one carries nothing of the long one.
  EXPECT_TRUE(svc_.expect_relayed(a, b, "ok"));

  // Forwarding writes no log line: the next line is the one of a later control datagram.
  ASSERT_TRUE(svc_.expect_answer(a, control("{}"), kAuthSuccess));
  ASSERT_TRUE(server().wait_for_log(kDupAuth, kMustHappen, mark));
  EXPECT_TRUE(bodies_match(server().log_bodies_since(mark), {kDupAuth}));
  EXPECT_TRUE(receives_nothing(b)) << "a control datagram is never forwarded";
}

TEST_F(Relay, DataOfLoneNodeIsDroppedWithoutLineOrAnswer) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  const size_t mark = server().log_mark();
  a.send_to(svc_.port(), "early");
  // The answer to the next control datagram is the first thing that reaches a.
  ASSERT_TRUE(svc_.expect_answer(a, control("x"), kAuthSuccess));
  ASSERT_TRUE(server().wait_for_log(kDupAuth, kMustHappen, mark));
  EXPECT_TRUE(bodies_match(server().log_bodies_since(mark), {kDupAuth}));

  // Nothing was kept for later: b's first datagram after its answer is the new one.
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  EXPECT_TRUE(svc_.expect_relayed(a, b, "late"));
}

TEST_F(Relay, ControlDatagramOfAdmittedNodeIsAnsweredAndNotRead) {
  UdpNode a;
  UdpNode b;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  svc_.add_secret("wrong-key");

  const std::string controls[] = {
      control(""),                                          // the marker byte alone
      control("{not json"),                                 //
      auth_request("wrong-key", "a", "r1"),                 // a key that admission would refuse
      auth_request(kServiceKey, "a", "r1", 1, 2),           // a command that admission would refuse
      auth_request(kServiceKey, "a", "r2"),                 // another room: no switch from here
      auth_request(kServiceKey, "z", "r1"),                 // a third ID: no capacity test
      control("{\"pad\":\"" + std::string(1600, 'p') + "\"}"),  // cut to 1500 bytes
  };
  for (const std::string& datagram : controls) {
    SCOPED_TRACE(printable(datagram.substr(0, 60)));
    const size_t mark = server().log_mark();
    ASSERT_TRUE(svc_.expect_answer(a, datagram, kAuthSuccess));
    ASSERT_TRUE(server().wait_for_log(kDupAuth, kMustHappen, mark));
    EXPECT_TRUE(bodies_match(server().log_bodies_since(mark), {kDupAuth}));
    // Not forwarded, and the pair is as it was: b's next datagram is this one.
    EXPECT_TRUE(svc_.expect_relayed(a, b, "sync"));
    EXPECT_TRUE(svc_.expect_relayed(b, a, "sync back"));
  }
  // The same from the second node.
  const size_t mark = server().log_mark();
  ASSERT_TRUE(svc_.expect_answer(b, auth_request(kServiceKey, "b", "r9"), kAuthSuccess));
  ASSERT_TRUE(server().wait_for_log(kDupAuth, kMustHappen, mark));
  EXPECT_TRUE(svc_.expect_relayed(b, a, "room unchanged"));
}

TEST_F(Relay, DataFromUnknownSenderIsDroppedWithLine) {
  UdpNode a;
  UdpNode b;
  UdpNode stranger;
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  for (const std::string& payload :
       {std::string("hello"), std::string(1, '\0'), std::string(1600, 'u')}) {
    const size_t mark = server().log_mark();
    stranger.send_to(svc_.port(), payload);
    ASSERT_TRUE(server().wait_for_log(kUnknown, kMustHappen, mark));
    EXPECT_TRUE(bodies_match(server().log_bodies_since(mark), {kUnknown}));
    // Neither node got it: their next datagrams are these.
    EXPECT_TRUE(svc_.expect_relayed(a, b, "to b"));
    EXPECT_TRUE(svc_.expect_relayed(b, a, "to a"));
  }
  // The stranger got no answer: the first datagram it receives answers its control datagram.
  EXPECT_TRUE(svc_.expect_answer(stranger, control(""), kAuthParseFailed));
}

TEST_F(Relay, ZeroLengthDatagramsDoNotStopTheWorker) {
  UdpNode a;
  UdpNode b;
  UdpNode stranger;
  stranger.send_to(svc_.port(), "");
  ASSERT_TRUE(svc_.admit(a, "a", "r1"));
  a.send_to(svc_.port(), "");
  ASSERT_TRUE(svc_.admit(b, "b", "r1"));
  a.send_to(svc_.port(), "");
  stranger.send_to(svc_.port(), "");

  // How an empty datagram is classified is the server's choice; a forwarded one stays empty.
  a.send_to(svc_.port(), "after");
  std::optional<Datagram> got = b.receive(kMustHappen);
  if (got && got->bytes.empty()) got = b.receive(kMustHappen);
  ASSERT_TRUE(got.has_value()) << "the worker stopped serving";
  EXPECT_EQ(got->bytes, "after");
  EXPECT_TRUE(svc_.expect_relayed(b, a, "and back"));
  // An empty datagram never reaches admission: the stranger's first answer is this one.
  EXPECT_TRUE(svc_.expect_answer(stranger, control(""), kAuthParseFailed));
}

TEST_F(Relay, TwoNodesBehindOneAddressAreTwoNodes) {
  UdpNode first;
  UdpNode second;
  ASSERT_NE(first.port(), second.port());
  ASSERT_TRUE(svc_.admit(first, "n1", "r1"));
  ASSERT_TRUE(svc_.admit(second, "n2", "r1"));
  EXPECT_TRUE(svc_.expect_relayed(first, second, "one"));
  EXPECT_TRUE(svc_.expect_relayed(second, first, "two"));
  // The table is full: both are in it.
  UdpNode third;
  EXPECT_TRUE(svc_.expect_answer(third, auth_request(kServiceKey, "n3", "r1"), kAuthCapacityFull));
  EXPECT_TRUE(receives_nothing(first));
  EXPECT_TRUE(receives_nothing(second));
}

}  // namespace
}  // namespace e2e
