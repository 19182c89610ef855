// relay_loadgen: drives pairs of nodes through a relay (on 127.0.0.1 unless told otherwise) and
// measures it.
//
// Usage:
//   relay_loadgen flood    --port P [--pairs N] [--stride D] --key K --size S --seconds T
//                          [--window W] [--pid PID] [--room ROOM] [--direct 1]
//   relay_loadgen pingpong --port P --key K --size S --count C [--pid PID] [--room ROOM]
//                          [--direct 1]
//   relay_loadgen spray    --port P --size S --seconds T [--rate R] [--wrong-key 1]
//
// Each pair is two nodes, A and B, each a UDP socket on 127.0.0.1 with a port of the system's
// choosing; pair i joins the service on port P+i*D (D is 1 unless given) with real auth requests
// (A first, then B, one room) and waits for the success answers. Then:
//   flood     A sends numbered data datagrams of S bytes for T seconds; B counts what arrives.
//             At most W datagrams per pair are in flight (sent, and behind the highest number
//             that B has seen; one relay thread keeps a pair's datagrams in order), so the
//             relay's and B's receive queues do not overflow merely because the sender is
//             faster. A gap is a loss and does not hold the window; a window that gets no
//             answer at all for kStallMs is written off. Loss is reported as it is.
//             Sending and receiving go in batches (sendmmsg / recvmmsg) so that this process
//             needs less CPU per datagram than the relay that it measures.
//   pingpong  one datagram goes A -> relay -> B -> relay -> A, C times, one at a time; the
//             round trip (two relayed datagrams) is timed, after a short warm-up.
//   spray     a node that is not admitted sends data datagrams of S bytes to port P for T
//             seconds, R a second (as fast as it can without --rate): hostile traffic, which
//             the relay drops and logs. It joins nothing and receives nothing. With
//             --wrong-key 1 it sends auth requests of S bytes with a wrong key instead, which the
//             relay answers (the answers are not read) and logs.
// With --direct 1 (flood, pingpong), A and B send to each other on 127.0.0.1 with no relay and no
// join: the floor that a relay's cost is measured above.
// A path other than loopback (flood, pingpong): --a-addr and --b-addr give the addresses that the
// nodes A and B bind (127.0.0.1 each by default), --relay-a and --relay-b the relay's address that
// each sends to (127.0.0.1 by default; with --direct 1 the partner's address is used instead), and
// --a-netns / --b-netns a network namespace (a path such as /run/netns/NAME) that node A's or B's
// sockets are made in, so that one process drives two hosts of a routed lab.
// With --pid, the relay's CPU time (utime + stime of /proc/PID/stat, every thread) is read before
// and after, and divided by the datagrams that the relay forwarded.
//
// The result is one JSON object on standard output; failures go to standard error with exit 1.
// Every wait has a deadline and every loop a bound.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr size_t kMaxDatagram = 1500;
constexpr int kBatch = 32;                 // datagrams per sendmmsg / recvmmsg call
constexpr int64_t kStallMs = 100;          // a window without progress this long is lost
constexpr int64_t kDrainQuietMs = 100;     // after sending: stop waiting after this much quiet
constexpr int64_t kDrainMaxMs = 1000;      // ... and after this much in any case
constexpr int64_t kPingTimeoutMs = 200;    // one leg of a ping that takes longer is lost
constexpr int64_t kPingBudgetMs = 60000;   // the whole ping-pong run
constexpr int kPingWarmup = 200;
constexpr int kAuthTries = 5;
constexpr int64_t kAuthTimeoutMs = 500;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_loadgen: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// This process's own CPU time, user and system, in microseconds.
int64_t self_cpu_us() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 +
         ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// utime + stime of the whole process (all threads), in microseconds; -1 without a pid.
int64_t process_cpu_us(long pid) {
  if (pid <= 0) return -1;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail_errno("open " + path);
  char text[2048];
  size_t n = std::fread(text, 1, sizeof(text) - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) fail("unreadable " + path);
  p += 2;  // now at field 3, the state
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 are skipped; 14 is utime, 15 stime.
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    fail("unreadable " + path);
  }
  long ticks = sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>((utime + stime) * 1000000ull / static_cast<unsigned long long>(ticks));
}

struct Options {
  std::string mode;
  int port = 0;
  int pairs = 1;
  int stride = 1;
  double rate = 0;  // spray: datagrams a second; 0 is as fast as possible
  bool wrong_key = false;  // spray: auth requests with a wrong key instead of data
  std::string key;
  size_t size = 64;
  double seconds = 2;
  int window = 64;
  int count = 2000;
  long pid = 0;
  std::string room = "bench-room";  // pair i joins room "ROOM-i"
  bool direct = false;  // A and B send to each other, with no relay between (the floor)
  // The path (see the header): node A's and B's addresses, the relay's address each sends to,
  // and the namespaces their sockets are made in ("" for this process's own).
  std::string a_addr = "127.0.0.1", b_addr = "127.0.0.1";
  std::string relay_a = "127.0.0.1", relay_b = "127.0.0.1";
  std::string a_netns, b_netns;
};

Options parse_options(int argc, char** argv) {
  if (argc < 2) fail("usage: relay_loadgen flood|pingpong --port P --key K ...");
  Options o;
  o.mode = argv[1];
  if (o.mode != "flood" && o.mode != "pingpong" && o.mode != "spray") {
    fail("unknown mode " + o.mode);
  }
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) fail("missing value for " + std::string(name));
    const char* v = argv[i + 1];
    if (name == "--port") o.port = std::atoi(v);
    else if (name == "--pairs") o.pairs = std::atoi(v);
    else if (name == "--stride") o.stride = std::atoi(v);
    else if (name == "--rate") o.rate = std::atof(v);
    else if (name == "--key") o.key = v;
    else if (name == "--size") o.size = static_cast<size_t>(std::atol(v));
    else if (name == "--seconds") o.seconds = std::atof(v);
    else if (name == "--window") o.window = std::atoi(v);
    else if (name == "--count") o.count = std::atoi(v);
    else if (name == "--pid") o.pid = std::atol(v);
    else if (name == "--room") o.room = v;
    else if (name == "--wrong-key") o.wrong_key = std::atoi(v) != 0;
    else if (name == "--direct") o.direct = std::atoi(v) != 0;
    else if (name == "--a-addr") o.a_addr = v;
    else if (name == "--b-addr") o.b_addr = v;
    else if (name == "--relay-a") o.relay_a = v;
    else if (name == "--relay-b") o.relay_b = v;
    else if (name == "--a-netns") o.a_netns = v;
    else if (name == "--b-netns") o.b_netns = v;
    else fail("unknown option " + std::string(name));
  }
  if (o.port <= 0 || o.port > 65535) fail("--port must be 1..65535");
  if (o.stride < 1 || o.stride > 65535) fail("bad --stride");
  if (o.pairs < 1 || o.pairs > 4096 ||
      o.port + static_cast<int64_t>(o.pairs - 1) * o.stride > 65535) {
    fail("bad --pairs");
  }
  if (o.rate < 0) fail("--rate must not be negative");
  // Byte 0 keeps the datagram data; bytes 1..4 carry its number.
  if (o.size < 5 || o.size > kMaxDatagram) fail("--size must be 5..1500");
  if (o.seconds <= 0 || o.seconds > 60) fail("--seconds must be in (0, 60]");
  if (o.window < 1 || o.window > 4096) fail("--window must be 1..4096");
  if (o.count < 1 || o.count > 1000000) fail("--count must be 1..1000000");
  return o;
}

in_addr parse_addr(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) fail("bad address " + text);
  return a;
}

// A socket is made in the namespace its thread is in at the time, and stays there.
void enter_netns(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(path.c_str());
  if (::setns(fd, CLONE_NEWNET) != 0) fail_errno("setns");
  ::close(fd);
}

// A node's socket on `addr`, with a port of the system's choosing, made in `netns` ("": here).
int open_node(const std::string& addr = "127.0.0.1", const std::string& netns = "") {
  static const std::string home = "/proc/self/ns/net";
  static int home_fd = ::open(home.c_str(), O_RDONLY | O_CLOEXEC);
  if (!netns.empty()) enter_netns(netns);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = parse_addr(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) fail_errno("bind");
  if (!netns.empty() && (home_fd < 0 || ::setns(home_fd, CLONE_NEWNET) != 0)) fail_errno("setns back");
  return fd;
}

int local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) fail_errno("getsockname");
  return ntohs(sa.sin_port);
}

// Connected, so that only the service's datagrams arrive and plain send/recv suffice.
void connect_to_service(int fd, int port, const std::string& addr = "127.0.0.1") {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = parse_addr(addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) fail_errno("connect");
}

// Waits up to `timeout_ms` for `fd` to become readable; false on time-out.
bool wait_readable(int fd, int64_t timeout_ms) {
  int64_t deadline = now_ns() + timeout_ms * 1000000;
  for (;;) {
    int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left_ms));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) fail_errno("poll");
  }
}

std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Sends the auth request and waits for the success answer, retrying a lost exchange.
void join(int fd, const std::string& id, const std::string& key, const std::string& room) {
  std::string req = "\xff{\"cmd\":1,\"id\":\"" + json_escape(id) + "\",\"key\":\"" +
                    json_escape(key) + "\",\"roomid\":\"" + json_escape(room) + "\",\"type\":1}";
  uint8_t buf[kMaxDatagram];
  for (int attempt = 0; attempt < kAuthTries; ++attempt) {
    if (::send(fd, req.data(), req.size(), 0) < 0) fail_errno("send auth request");
    while (wait_readable(fd, kAuthTimeoutMs)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) continue;  // a refused port shows up here as ECONNREFUSED; try again
      std::string_view answer(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      if (buf[0] != kMarker) continue;  // a stray data datagram
      if (answer.find("\"result\":0") == std::string_view::npos) {
        fail("auth of " + id + " refused: " + std::string(answer.substr(1)));
      }
      return;
    }
  }
  fail("no auth answer for " + id);
}

struct Pair {
  int a = -1;
  int b = -1;
  uint64_t sent = 0;        // also the number of the next datagram
  uint64_t received = 0;
  uint64_t answered = 0;    // one past the highest number received
  uint64_t written_off = 0; // everything below this counts as out of the window
  int64_t last_progress_ns = 0;

  int64_t in_flight() const {
    uint64_t done = std::max(answered, written_off);
    return done >= sent ? 0 : static_cast<int64_t>(sent - done);
  }
};

std::vector<Pair> join_pairs(const Options& o) {
  std::vector<Pair> pairs(static_cast<size_t>(o.pairs));
  for (int i = 0; i < o.pairs; ++i) {
    Pair& p = pairs[static_cast<size_t>(i)];
    p.a = open_node(o.a_addr, o.a_netns);
    p.b = open_node(o.b_addr, o.b_netns);
    if (o.direct) {
      connect_to_service(p.a, local_port(p.b), o.b_addr);
      connect_to_service(p.b, local_port(p.a), o.a_addr);
      continue;
    }
    connect_to_service(p.a, o.port + i * o.stride, o.relay_a);
    connect_to_service(p.b, o.port + i * o.stride, o.relay_b);
    // A room of its own per run: a later run on the same relay switches the room and is
    // admitted, where the same room would already be full.
    std::string room = o.room + "-" + std::to_string(i);
    join(p.a, "node-a", o.key, room);
    join(p.b, "node-b", o.key, room);
  }
  return pairs;
}

uint32_t seq_of(const uint8_t* datagram) {
  uint32_t seq;
  std::memcpy(&seq, datagram + 1, sizeof(seq));
  return seq;
}

// Receives everything waiting on p.b; returns how many datagrams arrived.
int drain(Pair& p, mmsghdr* msgs, int64_t now) {
  int total = 0;
  for (int round = 0; round < 64; ++round) {  // bounded: at most 64 batches per call
    int r = ::recvmmsg(p.b, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      if (errno == ECONNREFUSED) continue;
      fail_errno("recvmmsg");
    }
    total += r;
    for (int i = 0; i < r; ++i) {
      if (msgs[i].msg_len < 5) continue;
      auto* data = static_cast<const uint8_t*>(msgs[i].msg_hdr.msg_iov->iov_base);
      // The numbers are the low 32 bits of the count sent, which does not wrap in a run.
      p.answered = std::max<uint64_t>(p.answered, uint64_t{seq_of(data)} + 1);
    }
    if (r < kBatch) break;
  }
  if (total > 0) {
    p.received += static_cast<uint64_t>(total);
    p.last_progress_ns = now;
  }
  return total;
}

void flood(const Options& o) {
  std::vector<Pair> pairs = join_pairs(o);

  // The first byte is not the marker, so these are data; bytes 1..4 carry the number.
  static uint8_t send_bufs[kBatch][kMaxDatagram];
  iovec send_iov[kBatch];
  mmsghdr send_msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    std::memset(send_bufs[i], 0x5a, o.size);
    send_bufs[i][0] = 0x01;
    send_iov[i] = iovec{send_bufs[i], o.size};
    send_msgs[i] = mmsghdr{};
    send_msgs[i].msg_hdr.msg_iov = &send_iov[i];
    send_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  static uint8_t recv_bufs[kBatch][kMaxDatagram];
  iovec recv_iov[kBatch];
  mmsghdr recv_msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    recv_iov[i] = iovec{recv_bufs[i], kMaxDatagram};
    recv_msgs[i] = mmsghdr{};
    recv_msgs[i].msg_hdr.msg_iov = &recv_iov[i];
    recv_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<pollfd> pfds(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) pfds[i] = pollfd{pairs[i].b, POLLIN, 0};

  int64_t cpu_before = process_cpu_us(o.pid);
  int64_t self_before = self_cpu_us();
  int64_t start = now_ns();
  int64_t end_send = start + static_cast<int64_t>(o.seconds * 1e9);
  int64_t last_rx = start;
  for (Pair& p : pairs) p.last_progress_ns = start;

  uint64_t stalls = 0;
  for (int64_t now = start; now < end_send; now = now_ns()) {
    for (Pair& p : pairs) {
      int64_t room = o.window - p.in_flight();
      while (room > 0) {
        int batch = static_cast<int>(std::min<int64_t>(room, kBatch));
        for (int i = 0; i < batch; ++i) {
          uint32_t seq = static_cast<uint32_t>(p.sent + static_cast<uint64_t>(i));
          std::memcpy(send_bufs[i] + 1, &seq, sizeof(seq));
        }
        int r = ::sendmmsg(p.a, send_msgs, static_cast<unsigned>(batch), MSG_DONTWAIT);
        if (r <= 0) {
          if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
              errno != ECONNREFUSED) {
            fail_errno("sendmmsg");
          }
          break;
        }
        p.sent += static_cast<uint64_t>(r);
        room -= r;
      }
    }
    int r = ::poll(pfds.data(), pfds.size(), 5);
    if (r < 0 && errno != EINTR) fail_errno("poll");
    now = now_ns();
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      if (r > 0 && (pfds[i].revents & POLLIN) != 0 && drain(p, recv_msgs, now) > 0) last_rx = now;
      if (p.in_flight() > 0 && now - p.last_progress_ns > kStallMs * 1000000) {
        // Nothing arrived for a while: whatever is in flight is taken as lost, so the window
        // opens again. Late arrivals still count as received.
        p.written_off = p.sent;
        p.last_progress_ns = now;
        ++stalls;
      }
    }
  }

  // Let the last datagrams arrive: until all are in, or the relay has gone quiet.
  int64_t drain_end = now_ns() + kDrainMaxMs * 1000000;
  for (int64_t now = now_ns(); now < drain_end; now = now_ns()) {
    uint64_t sent = 0, received = 0;
    for (const Pair& p : pairs) {
      sent += p.sent;
      received += p.received;
    }
    if (received >= sent || now - last_rx > kDrainQuietMs * 1000000) break;
    int r = ::poll(pfds.data(), pfds.size(), 5);
    if (r < 0 && errno != EINTR) fail_errno("poll");
    now = now_ns();
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (r > 0 && (pfds[i].revents & POLLIN) != 0 && drain(pairs[i], recv_msgs, now) > 0) {
        last_rx = now;
      }
    }
  }
  int64_t cpu_after = process_cpu_us(o.pid);
  int64_t self_used = self_cpu_us() - self_before;

  uint64_t sent = 0, received = 0;
  for (const Pair& p : pairs) {
    sent += p.sent;
    received += p.received;
    ::close(p.a);
    ::close(p.b);
  }
  double elapsed = static_cast<double>(last_rx - start) / 1e9;
  uint64_t lost = sent > received ? sent - received : 0;
  double rate = elapsed > 0 ? static_cast<double>(received) / elapsed : 0;
  double cpu_us = cpu_before >= 0 ? static_cast<double>(cpu_after - cpu_before) : -1;
  double cpu_per = cpu_us >= 0 && received > 0 ? cpu_us / static_cast<double>(received) : -1;
  std::printf(
      "{\"mode\":\"flood\",\"pairs\":%d,\"size\":%zu,\"window\":%d,\"sent\":%llu,"
      "\"received\":%llu,\"lost\":%llu,\"loss_pct\":%.4f,\"stalls\":%llu,\"seconds\":%.4f,"
      "\"rx_per_s\":%.1f,\"cpu_us\":%.0f,\"cpu_us_per_dgram\":%.4f,\"loadgen_cpu_us\":%lld}\n",
      o.pairs, o.size, o.window, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
      sent > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0,
      static_cast<unsigned long long>(stalls), elapsed, rate, cpu_us, cpu_per,
      static_cast<long long>(self_used));
}

// Receives on `fd` until the datagram carrying `seq` arrives or the time-out passes.
bool await_seq(int fd, uint32_t seq, uint8_t* buf, size_t* n) {
  int64_t deadline = now_ns() + kPingTimeoutMs * 1000000;
  for (int stray = 0; stray < 1000; ++stray) {
    int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms < 0 || !wait_readable(fd, left_ms)) return false;
    ssize_t r = ::recv(fd, buf, kMaxDatagram, MSG_DONTWAIT);
    if (r < 5) continue;  // too short to be ours, or an error such as EAGAIN
    uint32_t got;
    std::memcpy(&got, buf + 1, sizeof(got));
    if (got == seq) {
      *n = static_cast<size_t>(r);
      return true;
    }
  }
  return false;
}

void pingpong(const Options& o) {
  Options one = o;
  one.pairs = 1;
  std::vector<Pair> pairs = join_pairs(one);
  Pair& p = pairs[0];
  std::vector<uint8_t> payload(o.size, 0x5a);
  payload[0] = 0x01;
  static uint8_t buf[kMaxDatagram];

  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(o.count));
  uint64_t lost = 0;
  uint64_t relayed = 0;
  int64_t cpu_before = 0;
  int64_t budget_end = now_ns() + kPingBudgetMs * 1000000;
  for (int i = 0; i < kPingWarmup + o.count && now_ns() < budget_end; ++i) {
    if (i == kPingWarmup) cpu_before = process_cpu_us(o.pid);
    uint32_t seq = static_cast<uint32_t>(i);
    std::memcpy(payload.data() + 1, &seq, sizeof(seq));
    size_t n = 0;
    int64_t t0 = now_ns();
    if (::send(p.a, payload.data(), payload.size(), 0) < 0) fail_errno("send");
    if (!await_seq(p.b, seq, buf, &n)) {
      if (i >= kPingWarmup) ++lost;
      continue;
    }
    if (::send(p.b, buf, n, 0) < 0) fail_errno("send");
    if (!await_seq(p.a, seq, buf, &n)) {
      if (i >= kPingWarmup) ++lost;
      continue;
    }
    int64_t t1 = now_ns();
    if (i >= kPingWarmup) {
      rtts.push_back(static_cast<double>(t1 - t0) / 1000.0);
      relayed += 2;
    }
  }
  int64_t cpu_after = process_cpu_us(o.pid);
  ::close(p.a);
  ::close(p.b);
  if (rtts.empty()) fail("no round trip completed");

  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) {
    size_t idx = static_cast<size_t>(q * static_cast<double>(rtts.size() - 1) + 0.5);
    return rtts[std::min(idx, rtts.size() - 1)];
  };
  double cpu_us = o.pid > 0 ? static_cast<double>(cpu_after - cpu_before) : -1;
  std::printf(
      "{\"mode\":\"pingpong\",\"size\":%zu,\"count\":%d,\"completed\":%zu,\"lost\":%llu,"
      "\"p50_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.2f,\"cpu_us\":%.0f,"
      "\"cpu_us_per_dgram\":%.4f}\n",
      o.size, o.count, rtts.size(), static_cast<unsigned long long>(lost), pct(0.50), pct(0.99),
      rtts.back(), cpu_us, cpu_us >= 0 && relayed > 0 ? cpu_us / static_cast<double>(relayed) : -1);
}

void spray(const Options& o) {
  int fd = open_node();
  connect_to_service(fd, o.port);
  static uint8_t bufs[kBatch][kMaxDatagram];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  // A request that the relay reads in full and refuses: padded to S bytes with a member that
  // no field takes.
  std::string request = "\xFF{\"cmd\":1,\"id\":\"spray\",\"key\":\"not-the-key\",\"roomid\":\"" +
                        o.room + "-0\",\"type\":1,\"pad\":\"";
  if (o.wrong_key && request.size() + 2 > o.size) fail("--size too small for an auth request");
  request += std::string(o.wrong_key ? o.size - request.size() - 2 : 0, 'p') + "\"}";
  for (int i = 0; i < kBatch; ++i) {
    std::memset(bufs[i], 0x5a, o.size);
    bufs[i][0] = 0x01;  // data, not the marker
    if (o.wrong_key) std::memcpy(bufs[i], request.data(), o.size);
    iov[i] = iovec{bufs[i], o.size};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t start = now_ns();
  int64_t end = start + static_cast<int64_t>(o.seconds * 1e9);
  uint64_t sent = 0;
  for (int64_t now = start; now < end; now = now_ns()) {
    if (o.rate > 0) {
      // Paced: the datagrams due by now, in batches; otherwise wait for the next one due.
      auto due = static_cast<uint64_t>(static_cast<double>(now - start) * o.rate / 1e9);
      if (due <= sent) {
        int64_t next_ns =
            start + static_cast<int64_t>(static_cast<double>(sent + 1) * 1e9 / o.rate);
        timespec ts{0, std::min<int64_t>(std::max<int64_t>(next_ns - now, 1000), 1000000)};
        nanosleep(&ts, nullptr);
        continue;
      }
    }
    int r = ::sendmmsg(fd, msgs, kBatch, 0);
    if (r < 0 && errno != EINTR && errno != ECONNREFUSED && errno != EAGAIN) {
      fail_errno("sendmmsg");
    }
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  double elapsed = static_cast<double>(now_ns() - start) / 1e9;
  ::close(fd);
  std::printf("{\"mode\":\"spray\",\"wrong_key\":%s,\"size\":%zu,\"sent\":%llu,\"seconds\":%.4f,"
              "\"tx_per_s\":%.1f}\n",
              o.wrong_key ? "true" : "false", o.size, static_cast<unsigned long long>(sent), elapsed,
              elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
}

// Many pairs need two sockets each: the soft limit on open files goes up to the hard limit.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  raise_open_file_limit();
  if (o.mode == "flood") {
    flood(o);
  } else if (o.mode == "spray") {
    spray(o);
  } else {
    pingpong(o);
  }
  return 0;
}
