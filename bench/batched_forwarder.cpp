// batched_forwarder: reference_forwarder's job (two peers, a fixed answer to control datagrams)
// with many datagrams per system call: the floor of a batched design, that relay-server is
// measured against beside the one-datagram-per-call reference_forwarder.
//
// Usage: batched_forwarder [--gso] PORT [COUNT]
//
// As reference_forwarder (COUNT sockets from PORT on, a thread each, 512 KiB stacks), but each
// thread receives with recvmmsg (MSG_WAITFORONE, kBatch slots of 1500 bytes) and sends what a
// receive brought with one sendmmsg, straight from the slots. With --gso, a run of forwards to
// the same peer with equal sizes (the last may be shorter) goes out as one sendmsg with
// UDP_SEGMENT instead. Answers go out in the same send, in order. No key, no room, no log.
#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "forwarder_common.hpp"

namespace {

using namespace forwarder;

constexpr unsigned kBatch = 32;
constexpr size_t kSlot = 1500;
bool g_gso = false;

struct Out {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in to[kBatch];
  unsigned n = 0;
};

void send_plain(int fd, Out& out, unsigned begin, unsigned end) {
  while (begin < end) {
    int r = ::sendmmsg(fd, out.msgs + begin, end - begin, 0);
    if (r < 0 && errno == EINTR) continue;
    begin += r > 0 ? static_cast<unsigned>(r) : 1;  // a refused datagram is skipped
  }
}

bool same_to(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void send_all(int fd, Out& out) {
  if (!g_gso) {
    send_plain(fd, out, 0, out.n);
    return;
  }
  unsigned plain = 0, i = 0;
  while (i < out.n) {
    const size_t seg = out.iov[i].iov_len;
    unsigned end = i + 1;
    size_t bytes = seg;
    while (seg > 0 && end < out.n && same_to(out.to[i], out.to[end]) &&
           out.iov[end].iov_len > 0 && out.iov[end].iov_len <= seg &&
           bytes + out.iov[end].iov_len <= 65000) {
      bytes += out.iov[end].iov_len;
      if (out.iov[end++].iov_len < seg) break;
    }
    if (end - i < 2) {
      i = end;
      continue;
    }
    send_plain(fd, out, plain, i);
    msghdr msg{};
    msg.msg_name = &out.to[i];
    msg.msg_namelen = sizeof(sockaddr_in);
    msg.msg_iov = &out.iov[i];
    msg.msg_iovlen = end - i;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg16 = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof(seg16));
    while (::sendmsg(fd, &msg, 0) < 0 && errno == EINTR) {
    }
    plain = i = end;
  }
  send_plain(fd, out, plain, out.n);
}

void* serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Peer peers[2];
  static thread_local uint8_t slots[kBatch][kSlot];
  mmsghdr in[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  Out out;
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {slots[i], kSlot};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    int got = ::recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      break;
    }
    out.n = 0;
    for (int k = 0; k < got; ++k) {
      const sockaddr_in& sa = from[k];
      const size_t n = in[k].msg_len;
      const int self = peer_index(peers, sa);
      const uint8_t* data = slots[k];
      size_t len = n;
      sockaddr_in to = sa;
      if (n > 0 && slots[k][0] == kMarker) {
        data = reinterpret_cast<const uint8_t*>(kSuccess);
        len = sizeof(kSuccess) - 1;
      } else if (self < 0 || !peers[1 - self].used) {
        continue;
      } else {
        to = address_of(peers[1 - self]);
      }
      const unsigned j = out.n++;
      out.to[j] = to;
      out.iov[j] = {const_cast<uint8_t*>(data), len};
      out.msgs[j] = {};
      out.msgs[j].msg_hdr.msg_name = &out.to[j];
      out.msgs[j].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      out.msgs[j].msg_hdr.msg_iov = &out.iov[j];
      out.msgs[j].msg_hdr.msg_iovlen = 1;
    }
    send_all(fd, out);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool gso = argc > 1 && std::strcmp(argv[1], "--gso") == 0;
  g_gso = gso;
  return serve_ports(argc, argv, gso ? 2 : 1, "[--gso] PORT [COUNT]", serve);
}
