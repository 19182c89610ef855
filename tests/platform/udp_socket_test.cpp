#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>


namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A timeout makes poll return 0 and an error -1, so both count as not readable.
bool readable(const UdpSocket& s, int timeout_ms) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(UdpSocket, SendsAndReceivesWithSenderAddressAndCutsLongDatagrams) {
  UdpSocket a, b;
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &a).ok());
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &b).ok());
  EXPECT_NE(a.local_address().port_be, 0);  // port 0 resolved to the chosen port
  EXPECT_EQ(a.local_address().ip_be, kLoopback);

  // An empty datagram still arrives and must be reported with length 0. The 1600-byte one exceeds
  // the 1500-byte buffer and is cut to its first 1500 bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1500}, size_t{1600}}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so shifted or
    // swapped bytes show up.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    a.send_to(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
              b.local_address());
    ASSERT_TRUE(readable(b, 5000));
    uint8_t buf[1500];
    // No datagram here has this length, so the comparison below depends on receive setting n.
    size_t n = 99999;
    NodeAddr from;
    ASSERT_TRUE(b.receive(buf, sizeof(buf), &n, &from).ok());
    EXPECT_EQ(from, a.local_address());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), payload.substr(0, 1500));
  }
}

TEST(UdpSocket, BindErrorsNameTheStepAndReason) {
  UdpSocket held;
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &held).ok());
  int64_t used = held.local_address().port_host();
  struct Case {
    int64_t port;
    std::string want;
  } cases[] = {
      {70000, "bind: Invalid argument"},
      {-1, "bind: Invalid argument"},
      {used, "bind: Address already in use"},
  };
  for (const Case& c : cases) {
    UdpSocket s;
    Error err = UdpSocket::open_bound(kLoopback, c.port, false, &s);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_LT(s.fd(), 0);  // nothing stays open
  }
  // An address that is not this machine's.
  UdpSocket s;
  EXPECT_EQ(UdpSocket::open_bound(::inet_addr("192.0.2.1"), 0, false, &s).text(),
            "bind: Cannot assign requested address");
}

TEST(UdpSocket, ReceiveOnClosedDescriptorReportsReadError) {
  UdpSocket s;
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &s).ok());
  // Taken while the descriptor still is a socket, for use in the expected message.
  std::string local = s.local_address().text();
  // Replace the descriptor with a non-socket so that recvfrom fails.
  int fd = s.fd();
  int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 reuses the same descriptor number, so s goes on using it without noticing the change.
  ASSERT_EQ(::dup2(null_fd, fd), fd);
  ::close(null_fd);
  uint8_t buf[16];
  size_t n;
  NodeAddr from;
  EXPECT_EQ(s.receive(buf, sizeof(buf), &n, &from).text(),
            "read udp4 " + local + ": Socket operation on non-socket");
}

}  // namespace

namespace {

TEST(UdpSocketBatch, SegmentedRunsAndPlainDatagramsArriveAsSentInOrderAndCutPerSlot) {
  UdpSocket a, b;
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &a).ok());
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &b).ok());
  // A run of three 1200-byte datagrams (one segmented send where the system can), a shorter
  // one, one longer than a slot, an empty one.
  const std::vector<std::string> payloads = {std::string(1200, 'a'), std::string(1200, 'b'),
                                             std::string(1200, 'c'), std::string(700, 'd'),
                                             std::string(1600, 'e'), ""};
  SendBatch out;
  const NodeAddr to = b.local_address();
  for (const std::string& p : payloads) out.add(p, &to);
  const SendOutcome sent = a.send_batch(out);
  EXPECT_EQ(sent.datagrams, payloads.size());
  EXPECT_EQ(sent.bytes, 1200u * 3 + 700 + 1600);
  EXPECT_EQ(sent.refused, 0u);
  EXPECT_EQ(sent.segmenting_errno, 0);

  ReceiveBatch in(1500, 4);
  EXPECT_FALSE(in.made());  // no memory until the socket has something to give
  std::vector<std::pair<std::string, size_t>> got;  // bytes and length on the wire
  while (got.size() < payloads.size()) {
    ASSERT_TRUE(readable(b, 5000));
    ASSERT_TRUE(b.receive_batch(in).ok());
    ASSERT_GE(in.count(), 1u);
    for (size_t i = 0; i < in.count(); ++i) {
      EXPECT_EQ(in.from(i), a.local_address());
      got.emplace_back(std::string(in.bytes(i)), in.wire_size(i));
    }
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(got[i].first, payloads[i].substr(0, 1500)) << i;
    EXPECT_EQ(got[i].second, payloads[i].size()) << i;
  }
  ASSERT_TRUE(b.receive_waiting(in).ok());
  EXPECT_EQ(in.count(), 0u);  // nothing waiting: an empty batch, not an error
}

// A destination that refuses every datagram (port 0: EINVAL, segmented or not) costs only its
// own datagrams: segmenting stays on, nothing says it failed, and the next run goes out whole.
TEST(UdpSocketBatch, ADestinationAtPortZeroLeavesSegmentingOn) {
  UdpSocket a, b;
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &a).ok());
  ASSERT_TRUE(UdpSocket::open_bound(kLoopback, 0, false, &b).ok());
  const std::string payload(500, 'p');  // a segment that fits any route
  const NodeAddr nowhere{kLoopback, 0};
  const NodeAddr to = b.local_address();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SendBatch refused;
    refused.add(payload, &nowhere);
    refused.add(payload, &nowhere);
    const SendOutcome lost = a.send_batch(refused);
    EXPECT_EQ(lost.refused, 2u);
    EXPECT_EQ(lost.first_errno, EINVAL);
    EXPECT_EQ(lost.segmenting_errno, 0);

    SendBatch run;
    run.add(payload, &to);
    run.add(payload, &to);
    const SendOutcome sent = a.send_batch(run);
    EXPECT_EQ(sent.datagrams, 2u);
    EXPECT_EQ(sent.segmenting_errno, 0);
    ReceiveBatch in(1500, 4);
    size_t got = 0;
    while (got < 2) {
      ASSERT_TRUE(readable(b, 5000));
      ASSERT_TRUE(b.receive_batch(in).ok());
      for (size_t i = 0; i < in.count(); ++i) EXPECT_EQ(in.bytes(i), payload);
      got += in.count();
    }
  }
}

}  // namespace
