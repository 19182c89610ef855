// Soak test: one relay-server process with several services under load and hostile traffic.
//
//   relay_soak --server PATH [--seconds N] [--services N] [--hostile-rate N]
//
// Starts the real binary with N data services and one more service for room takeovers, all on
// 127.0.0.1. On each data service two nodes are admitted and exchange numbered, checksummed
// datagrams in both directions, while other sockets send random bytes, datagrams longer than
// the receive buffer, zero-length datagrams, malformed auth requests and well-formed requests
// that must be refused (wrong key, command 2, a third node for the full room, a known ID from a
// new address) to every service. On the takeover service, pair after pair of new nodes take the
// service over with a new room, and the replaced nodes must no longer be relayed.
//
// Afterwards it checks that the server still runs, that every service still answers an
// admitted node's control datagram with success, that every relayed payload arrived unchanged
// and in order (a datagram that never arrived counts as dropped, not as corrupted), that every
// answer was the one its request called for, and that no key, neither a service's nor one a
// node presented, reached the log or standard output. It ends the server and prints one summary
// line; the exit status is 0 only when every check held.
//
// Every wait is bounded; the run stops by itself after the given time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kRelayBuffer = 1500;  // what the server receives of a datagram at most
constexpr uint8_t kMarker = 0xFF;

const std::string kResponses[4] = {
    "\xFF{\"cmd\":2,\"result\":0,\"descript\":\"success\"}",
    "\xFF{\"cmd\":2,\"result\":1,\"descript\":\"parse auth request failed\"}",
    "\xFF{\"cmd\":2,\"result\":2,\"descript\":\"check secret key failed\"}",
    "\xFF{\"cmd\":2,\"result\":3,\"descript\":\"reached maximum capacity(2)\"}",
};

int result_of(std::string_view bytes) {
  for (int r = 0; r < 4; ++r) {
    if (bytes == kResponses[r]) return r;
  }
  return -1;
}

// ---- failures ------------------------------------------------------------------------------

std::mutex g_fail_mu;
std::vector<std::string> g_failures;

void fail(const std::string& what) {
  std::lock_guard<std::mutex> hold(g_fail_mu);
  if (g_failures.size() < 50) g_failures.push_back(what);
}

size_t failure_count() {
  std::lock_guard<std::mutex> hold(g_fail_mu);
  return g_failures.size();
}

// ---- sockets -------------------------------------------------------------------------------

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A UDP socket bound to 127.0.0.1 (port 0: the system chooses), closed with the object.
class Udp {
 public:
  explicit Udp(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in sa = loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(uint16_t port, std::string_view bytes) const {
    sockaddr_in sa = loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // One datagram, waiting at most `timeout`; nullopt when none came. `from_port` gets the
  // sender's port.
  std::optional<std::string> receive(std::chrono::milliseconds timeout,
                                     uint16_t* from_port = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    return receive_now(from_port);
  }

  std::optional<std::string> receive_now(uint16_t* from_port = nullptr) const {
    char buf[65536];
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                           &len);
    if (n < 0) return std::nullopt;
    if (from_port != nullptr) *from_port = ntohs(sa.sin_port);
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// Sends `request` until an answer comes (a datagram can be lost), at most `tries` times;
// returns the result code of the answer, -1 for none, -2 for a control datagram that is no
// response. Relayed data that is still queued for the node is passed over.
int ask(const Udp& node, uint16_t port, std::string_view request, int tries = 5,
        std::chrono::milliseconds each = 1000ms) {
  for (int t = 0; t < tries; ++t) {
    node.send(port, request);
    auto deadline = Clock::now() + each;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto answer = node.receive(left + 1ms);
      if (!answer) break;
      if (answer->empty() || static_cast<uint8_t>((*answer)[0]) != kMarker) continue;
      return result_of(*answer) >= 0 ? result_of(*answer) : -2;
    }
  }
  return -1;
}

std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string auth_request(std::string_view key, int cmd, std::string_view id,
                         std::string_view room, int type = 1) {
  std::string s(1, static_cast<char>(kMarker));
  s += "{\"cmd\":" + std::to_string(cmd) + ",\"key\":\"" + json_escape(key) + "\",\"id\":\"" +
       json_escape(id) + "\",\"roomid\":\"" + json_escape(room) +
       "\",\"type\":" + std::to_string(type) + "}";
  return s;
}

// ---- the server process --------------------------------------------------------------------

struct Service {
  uint16_t port = 0;
  std::string key;
  std::string room;
};

// Ports below the system's ephemeral range, so that no client socket of this run (bound to port
// 0) can take one between the check and the server's bind.
std::vector<uint16_t> pick_ports(size_t count, std::mt19937_64& rng) {
  int low = 32768;
  int high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  std::vector<uint16_t> ports;
  std::uniform_int_distribution<int> pick(10000, low > 12000 ? low - 1 : 11999);
  for (int attempt = 0; attempt < 1000 && ports.size() < count; ++attempt) {
    auto port = static_cast<uint16_t>(pick(rng));
    bool taken = false;
    for (uint16_t p : ports) taken |= p == port;
    if (taken) continue;
    Udp probe(port);
    if (probe.ok()) ports.push_back(port);
  }
  return ports;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& dir, const std::string& conf)
      : out_path_(dir + "/stdout.txt"), err_path_(dir + "/stderr.txt") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(binary.c_str(), binary.c_str(), conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_status_ = status;
      return false;
    }
    return r == 0;
  }

  // Ends the server (it installs no handler, so SIGTERM ends it at once) and reaps it.
  void stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exit_status_ = status;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &exit_status_, 0);
    reaped_ = true;
  }

  // The resident set size in kB, from /proc; 0 when it cannot be read.
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  int exit_status() const { return exit_status_; }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
};

// ---- relayed payloads ----------------------------------------------------------------------

// A payload is fixed by its stream and sequence number alone, so the receiver can rebuild
// what must have arrived: [0x5A][stream u32][seq u64][filler...][FNV-1a of all before, u32].
// Every 97th one is sent 200 bytes longer than the receive buffer and must arrive cut to it.
constexpr size_t kHeader = 13;
constexpr size_t kTrailer = 4;

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

bool oversized_seq(uint64_t seq) { return seq % 97 == 96; }

// The bytes that arrive for (stream, seq): what is sent, cut to the relay's buffer.
std::string payload(uint32_t stream, uint64_t seq) {
  std::mt19937_64 rng((static_cast<uint64_t>(stream) << 40) ^ seq ^ 0x9E3779B97F4A7C15ull);
  size_t len;
  if (oversized_seq(seq) || seq % 31 == 0) {
    len = kRelayBuffer;
  } else {
    len = kHeader + kTrailer + rng() % (kRelayBuffer - kHeader - kTrailer + 1);
  }
  std::string s;
  s.reserve(len);
  s.push_back('\x5A');
  put_le(&s, stream, 4);
  put_le(&s, seq, 8);
  while (s.size() < len - kTrailer) s.push_back(static_cast<char>(rng() & 0xFF));
  put_le(&s, fnv1a(s), 4);
  return s;
}

std::string wire_bytes(uint32_t stream, uint64_t seq) {
  std::string s = payload(stream, seq);
  if (oversized_seq(seq)) s.append(200, '\x77');  // lost on receipt: the relay keeps 1500
  return s;
}

struct StreamStats {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t corrupted = 0;
  uint64_t last_seq = 0;
  bool any = false;
};

// Checks one received datagram against what stream `stream` must deliver.
void take_delivery(uint32_t stream, std::string_view bytes, StreamStats* st) {
  if (bytes.size() < kHeader + kTrailer || static_cast<uint8_t>(bytes[0]) != 0x5A ||
      get_le(bytes, 1, 4) != stream) {
    ++st->corrupted;
    return;
  }
  uint64_t seq = get_le(bytes, 5, 8);
  if (seq >= st->sent || bytes != payload(stream, seq)) {
    ++st->corrupted;
    return;
  }
  if (st->any && seq <= st->last_seq) {
    ++st->corrupted;  // duplicated or out of order
    return;
  }
  st->any = true;
  st->last_seq = seq;
  ++st->received;
}

// ---- the runs ------------------------------------------------------------------------------

struct Totals {
  std::atomic<uint64_t> relayed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> corrupted{0};
  std::atomic<uint64_t> hostile{0};
  std::atomic<uint64_t> takeovers{0};
  std::atomic<uint64_t> unanswered{0};
  std::atomic<uint64_t> hostile_answers{0};
};

// Two admitted nodes of one service trade batches of datagrams until the deadline.
void run_pair(size_t index, uint16_t port, const Udp& a, const Udp& b, Clock::time_point until,
              Totals* totals) {
  auto stream_ab = static_cast<uint32_t>(2 * index);
  auto stream_ba = static_cast<uint32_t>(2 * index + 1);
  StreamStats ab;
  StreamStats ba;
  constexpr int kBatch = 16;
  auto drain = [&](const Udp& node, uint32_t stream, StreamStats* st) {
    while (auto d = node.receive_now()) take_delivery(stream, *d, st);
  };
  while (Clock::now() < until) {
    for (int i = 0; i < kBatch; ++i) {
      a.send(port, wire_bytes(stream_ab, ab.sent++));
      b.send(port, wire_bytes(stream_ba, ba.sent++));
    }
    // Wait for the batch to come through; what has not come by then counts as dropped.
    auto batch_deadline = Clock::now() + 200ms;
    while ((ab.received + ab.corrupted < ab.sent || ba.received + ba.corrupted < ba.sent) &&
           Clock::now() < batch_deadline) {
      pollfd p[2] = {{b.fd(), POLLIN, 0}, {a.fd(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      drain(b, stream_ab, &ab);
      drain(a, stream_ba, &ba);
    }
  }
  // Stragglers of the last batch.
  auto settle = Clock::now() + 300ms;
  while (Clock::now() < settle) {
    pollfd p[2] = {{b.fd(), POLLIN, 0}, {a.fd(), POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) break;
    drain(b, stream_ab, &ab);
    drain(a, stream_ba, &ba);
  }
  if (ab.received == 0 || ba.received == 0) {
    fail("service " + std::to_string(index) + ": nothing was relayed in one direction");
  }
  if (ab.corrupted + ba.corrupted > 0) {
    fail("service " + std::to_string(index) + ": " + std::to_string(ab.corrupted + ba.corrupted) +
         " relayed datagrams arrived changed, duplicated or out of order");
  }
  totals->relayed += ab.received + ba.received;
  totals->sent += ab.sent + ba.sent;
  totals->corrupted += ab.corrupted + ba.corrupted;
}

// What a hostile socket sends, and the answers it may get back.
enum class Hostile {
  kRandomBytes,        // any bytes; with the marker first, answered 1 or 2
  kOversized,          // 1501..9000 bytes; with the marker, cut to 1500, answered 1
  kZeroLength,         // never answered
  kDataFromStranger,   // no marker: dropped, never answered
  kMalformed,          // the marker and broken JSON: 1
  kWrongKey,           // 2
  kCommandTwo,         // the right key with cmd 2: 2
  kThirdNode,          // the right key and room, a new ID, table full: 3
  kKnownIdNewAddress,  // the right key and room, an admitted ID from a new address: 3
};
constexpr int kHostileKinds = 9;

// The answers a request of `kind` may get: a bit per result code; 0 means no answer at all.
unsigned allowed_answers(Hostile kind) {
  switch (kind) {
    case Hostile::kRandomBytes:
      return 0b0110;
    case Hostile::kOversized:
      return 0b0010;
    case Hostile::kZeroLength:
    case Hostile::kDataFromStranger:
      return 0;
    case Hostile::kMalformed:
      return 0b0010;
    case Hostile::kWrongKey:
    case Hostile::kCommandTwo:
      return 0b0100;
    case Hostile::kThirdNode:
    case Hostile::kKnownIdNewAddress:
      return 0b1000;
  }
  return 0;
}

const char* const kMalformed[] = {
    "",
    "{",
    "{\"cmd\":1,}",
    "[1,2]",
    "\"text\"",
    "{\"cmd\":1e400,\"key\":\"x\"}",
    "{\"cmd\":1} {}",
    "{'cmd':1}",
    "nul",
    "{\"cmd\":01}",
    "\xEF\xBB\xBF{}",
};

// Hostile traffic at about `rate` datagrams a second to every service until the deadline. Each
// kind has its own socket, so every answer can be matched to what its requests call for. The
// presented wrong keys are recorded so that the log can be searched for them.
void run_hostile(const std::vector<Service>& services, size_t data_services, int rate,
                 Clock::time_point until, std::mt19937_64 rng, std::vector<std::string>* keys_used,
                 Totals* totals) {
  std::vector<std::unique_ptr<Udp>> sockets;
  for (int k = 0; k < kHostileKinds; ++k) sockets.push_back(std::make_unique<Udp>());
  uint64_t answers_wrong = 0;
  uint64_t answers = 0;
  auto drain = [&]() {
    for (int k = 0; k < kHostileKinds; ++k) {
      while (auto d = sockets[k]->receive_now()) {
        ++answers;
        int r = result_of(*d);
        unsigned allowed = allowed_answers(static_cast<Hostile>(k));
        if (r < 0 || (allowed & (1u << r)) == 0) ++answers_wrong;
      }
    }
  };
  std::string wrong_key = "WrongKey-" + std::to_string(rng() % 1000000007ull) + "-soak";
  keys_used->push_back(wrong_key);
  auto pace = std::chrono::nanoseconds(1'000'000'000 / (rate > 0 ? rate : 1));
  auto next = Clock::now();
  uint64_t n = 0;
  while (Clock::now() < until) {
    auto kind = static_cast<Hostile>(rng() % kHostileKinds);
    size_t target = rng() % services.size();
    const Service& svc = services[target];
    bool data_service = target < data_services;  // the takeover service's table changes
    std::string bytes;
    switch (kind) {
      case Hostile::kRandomBytes: {
        bytes.resize(1 + rng() % 200);
        for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
        if (rng() % 2 == 0) bytes[0] = static_cast<char>(kMarker);
        break;
      }
      case Hostile::kOversized: {
        bytes.resize(kRelayBuffer + 1 + rng() % 7500);
        for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
        if (rng() % 2 == 0) {
          // A control datagram whose JSON closes only past the cut: it reads as a request with
          // a wrong key when whole, and as malformed once cut to the receive buffer.
          std::string head = "\xFF{\"cmd\":1,\"key\":\"" + wrong_key + "\",\"pad\":\"";
          bytes.replace(0, head.size(), head);
          bytes.replace(bytes.size() - 2, 2, "\"}");
        }
        break;
      }
      case Hostile::kZeroLength:
        break;
      case Hostile::kDataFromStranger:
        bytes = "stranger data " + std::to_string(n);
        break;
      case Hostile::kMalformed:
        bytes = std::string(1, static_cast<char>(kMarker)) +
                kMalformed[rng() % (sizeof kMalformed / sizeof kMalformed[0])];
        break;
      case Hostile::kWrongKey:
        bytes = auth_request(wrong_key, 1, "intruder", svc.room);
        break;
      case Hostile::kCommandTwo:
        bytes = auth_request(svc.key, 2, "intruder", svc.room);
        break;
      case Hostile::kThirdNode:
        if (!data_service) continue;  // on the takeover service the table is not always full
        bytes = auth_request(svc.key, 1, "third-" + std::to_string(n), svc.room);
        break;
      case Hostile::kKnownIdNewAddress:
        if (!data_service) continue;
        bytes = auth_request(svc.key, 1, "A", svc.room);
        break;
    }
    sockets[static_cast<int>(kind)]->send(svc.port, bytes);
    ++n;
    if (n % 32 == 0) drain();
    next += pace;
    std::this_thread::sleep_until(next);  // pacing, not synchronisation
  }
  auto settle = Clock::now() + 300ms;
  while (Clock::now() < settle) {
    drain();
    std::this_thread::sleep_for(20ms);
  }
  drain();
  if (answers_wrong > 0) {
    fail(std::to_string(answers_wrong) + " hostile datagrams got an answer they must not get");
  }
  if (answers == 0) fail("no hostile request was answered");
  totals->hostile += n;
  totals->hostile_answers += answers;
}

// Pair after pair of new nodes take the dedicated service over with a new room; the replaced
// pair must no longer be relayed, and the new pair must be, also after a node that vanished
// without a word.
void run_takeovers(const Service& svc, Clock::time_point until, std::mt19937_64 rng,
                   std::unique_ptr<Udp>* last_node, Totals* totals) {
  std::unique_ptr<Udp> old_x;
  std::unique_ptr<Udp> old_y;
  uint64_t round = 0;
  while (Clock::now() < until) {
    // Every other round the old pair's second node vanishes first: its socket is closed while
    // its partner still sends, so the relay forwards to a port where nothing listens.
    bool vanish = round % 2 == 1 && old_x && old_y;
    if (vanish) {
      old_y.reset();
      for (int i = 0; i < 3; ++i) old_x->send(svc.port, "to a vanished node");
    }
    auto x = std::make_unique<Udp>();
    auto y = std::make_unique<Udp>();
    std::string room = "takeover-" + std::to_string(round) + "-" + std::to_string(rng() % 1000);
    int rx = ask(*x, svc.port, auth_request(svc.key, 1, "X" + std::to_string(round), room));
    int ry = ask(*y, svc.port, auth_request(svc.key, 1, "Y" + std::to_string(round), room, 2));
    if (rx != 0 || ry != 0) {
      if (rx == -1 || ry == -1) {
        ++totals->unanswered;
      } else {
        fail("takeover round " + std::to_string(round) + ": answers " + std::to_string(rx) +
             " and " + std::to_string(ry) + " instead of success");
      }
    } else {
      ++totals->takeovers;
      // The replaced pair is out: its data goes nowhere.
      if (old_x) old_x->send(svc.port, "from a replaced node");
      std::string ping = "ping " + std::to_string(round);
      bool through = false;
      for (int t = 0; t < 5 && !through; ++t) {
        x->send(svc.port, ping);
        auto got = y->receive(500ms);
        through = got.has_value();
        if (got && *got != ping) fail("takeover service relayed changed bytes");
      }
      if (!through) ++totals->unanswered;
      // Late copies of the old pair's own pings may still come; anything else may not.
      if (old_y) {
        while (auto d = old_y->receive_now()) {
          if (!d->starts_with("ping ")) {
            fail("a node replaced by a room switch still received: " + d->substr(0, 40));
          }
        }
      }
    }
    old_x = std::move(x);
    old_y = std::move(y);
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
  }
  *last_node = std::move(old_x);
}

// Lines of the log whose text (after the 20-character date and time) begins with "exit": a
// worker that stopped.
size_t worker_stops(const std::string& log) {
  size_t count = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 20 && std::string_view(line).substr(20).starts_with("exit")) ++count;
  }
  return count;
}

// The first line of the log that is not whole and known: every line must be the date and time,
// then the body of one of the server's own lines, and the log must end with a line end. Peer
// texts inside a line cannot end it early, since line ends in them are written escaped. Empty
// when every line passes.
std::string first_unknown_log_line(const std::string& log) {
  static constexpr std::string_view kStarts[] = {
      "relay server start...", "relay server stop...", "enter  ", "exit ", "udp recv failed:  ",
      "map string:  map[", "a: {", "room_id: ", "cur room id:  ", "new roomid  ",
      "check secret key success , add  ", "input secret failed: ", "room ",
      "addr is valid , it's a dup auth request", "unknown packet, abort it",
      "parse relay auth failed", "decode relay auth request into its record failed",
  };
  if (!log.empty() && log.back() != '\n') return "(the log ends inside a line)";
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    bool stamped = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                   line[13] == ':' && line[16] == ':' && line[19] == ' ';
    const std::string_view body = stamped ? std::string_view(line).substr(20) : "";
    bool known = false;
    for (std::string_view start : kStarts) known = known || body.starts_with(start);
    if (!known) return line.substr(0, 120);
  }
  return "";
}

struct Options {
  std::string server;
  int seconds = 20;
  size_t services = 4;
  int hostile_rate = 2000;
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--server" && (v = value())) {
      o->server = v;
    } else if (a == "--seconds" && (v = value())) {
      o->seconds = std::atoi(v);
    } else if (a == "--services" && (v = value())) {
      o->services = static_cast<size_t>(std::atoi(v));
    } else if (a == "--hostile-rate" && (v = value())) {
      o->hostile_rate = std::atoi(v);
    } else {
      return false;
    }
  }
  return !o->server.empty() && o->seconds > 0 && o->services > 0 && o->services <= 64;
}

std::string config_json(const std::vector<Service>& services) {
  std::string s = "{\"services\":[";
  for (size_t i = 0; i < services.size(); ++i) {
    if (i > 0) s += ",";
    s += "{\"port\":" + std::to_string(services[i].port) + ",\"ip\":\"127.0.0.1\",\"key\":\"" +
         json_escape(services[i].key) + "\"}";
  }
  return s + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: relay_soak --server PATH [--seconds N] [--services N] "
                 "[--hostile-rate N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::mt19937_64 rng(static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                      static_cast<uint64_t>(::getpid()));

  char dir_template[] = "/tmp/relay_soak.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string conf = dir + "/relay_conf.json";
  const size_t total_services = opt.services + 1;  // the last one is for takeovers

  // Start the server; a port taken by someone else in the meantime means another try.
  std::vector<Service> services;
  std::unique_ptr<ServerProcess> server;
  for (int attempt = 0; attempt < 3 && !server; ++attempt) {
    std::vector<uint16_t> ports = pick_ports(total_services, rng);
    if (ports.size() != total_services) continue;
    services.clear();
    for (size_t i = 0; i < total_services; ++i) {
      std::string key = "SoakKey-" + std::to_string(i) + "-" + std::to_string(rng() % 1000003);
      services.push_back(Service{ports[i], key, "room-" + std::to_string(i)});
    }
    std::ofstream(conf) << config_json(services);
    auto proc = std::make_unique<ServerProcess>(opt.server, dir, conf);
    if (!proc->started()) break;
    // Ready when every service answers; a probe with a wrong key changes nothing.
    Udp probe;
    bool ready = true;
    for (const Service& s : services) {
      ready = ready &&
              ask(probe, s.port, auth_request("probe", 1, "probe", "probe"), 20, 250ms) == 2;
    }
    if (ready) {
      server = std::move(proc);
    } else {
      proc->stop();
      std::fprintf(stderr, "server not ready (attempt %d); stdout:\n%s\n", attempt + 1,
                   proc->out().c_str());
    }
  }
  if (!server) {
    std::fprintf(stderr, "FAIL: the server did not start serving; its output is in %s\n",
                 dir.c_str());
    return 1;
  }

  // Admit two nodes on every data service.
  std::vector<std::unique_ptr<Udp>> node_a;
  std::vector<std::unique_ptr<Udp>> node_b;
  for (size_t i = 0; i < opt.services; ++i) {
    node_a.push_back(std::make_unique<Udp>());
    node_b.push_back(std::make_unique<Udp>());
    const Service& s = services[i];
    if (ask(*node_a[i], s.port, auth_request(s.key, 1, "A", s.room, 1)) != 0 ||
        ask(*node_b[i], s.port, auth_request(s.key, 1, "B", s.room, 2)) != 0) {
      fail("service " + std::to_string(i) + ": its two nodes were not admitted");
    }
  }

  Totals totals;
  const long rss_before = server->rss_kb();
  long rss_after = 0;
  std::vector<std::string> presented_keys;
  std::unique_ptr<Udp> takeover_node;
  if (failure_count() == 0) {
    auto until = Clock::now() + std::chrono::seconds(opt.seconds);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < opt.services; ++i) {
      threads.emplace_back(run_pair, i, services[i].port, std::cref(*node_a[i]),
                           std::cref(*node_b[i]), until, &totals);
    }
    threads.emplace_back(run_hostile, std::cref(services), opt.services, opt.hostile_rate, until,
                         std::mt19937_64(rng()), &presented_keys, &totals);
    threads.emplace_back(run_takeovers, std::cref(services.back()), until,
                         std::mt19937_64(rng()), &takeover_node, &totals);
    for (std::thread& t : threads) t.join();
  }

  // Still running, and every service still answers its admitted nodes.
  if (!server->running()) fail("the server is no longer running");
  for (size_t i = 0; i < opt.services && server->running(); ++i) {
    const Service& s = services[i];
    for (const Udp* node : {node_a[i].get(), node_b[i].get()}) {
      int r = ask(*node, s.port, auth_request(s.key, 1, "again", s.room), 10);
      if (r != 0) fail("service " + std::to_string(i) + ": an admitted node got " +
                       std::to_string(r) + " instead of success");
    }
  }
  if (takeover_node && server->running()) {
    int r = ask(*takeover_node, services.back().port, std::string(1, '\xFF'), 10);
    if (r != 0) fail("takeover service: its last node got " + std::to_string(r));
  }

  rss_after = server->rss_kb();
  server->stop();
  std::string log = server->err();
  std::string out = server->out();
  size_t stops = worker_stops(log);
  if (stops != 0) fail(std::to_string(stops) + " workers stopped");
  if (std::string bad = first_unknown_log_line(log); !bad.empty()) {
    fail("a log line is torn or unknown: " + bad);
  }
  // A server built with sanitizers reports into its standard error.
  for (std::string_view report : {"Sanitizer", "runtime error:"}) {
    if (log.find(report) != std::string::npos) fail("a sanitizer report is in the server's log");
  }
  for (const Service& s : services) presented_keys.push_back(s.key);
  for (const std::string& key : presented_keys) {
    if (log.find(key) != std::string::npos) fail("a key is in the log");
    if (out.find(key) != std::string::npos) fail("a key is on standard output");
  }

  auto u = [](const std::atomic<uint64_t>& v) { return static_cast<unsigned long long>(v.load()); };
  std::printf(
      "soak: %zu services, %d s: datagrams relayed %llu of %llu (dropped %llu), hostile "
      "datagrams sent %llu (answers checked %llu), takeovers %llu, unanswered requests %llu, "
      "log %zu bytes, server rss %ld -> %ld kB, corrupted %llu, worker stops %zu\n",
      opt.services, opt.seconds, u(totals.relayed), u(totals.sent),
      static_cast<unsigned long long>(totals.sent - totals.relayed - totals.corrupted),
      u(totals.hostile), u(totals.hostile_answers), u(totals.takeovers), u(totals.unanswered),
      log.size(), rss_before, rss_after, u(totals.corrupted), stops);

  std::lock_guard<std::mutex> hold(g_fail_mu);
  for (const std::string& f : g_failures) std::printf("FAIL: %s\n", f.c_str());
  bool ok = g_failures.empty();
  if (ok) {
    std::remove((dir + "/stdout.txt").c_str());
    std::remove((dir + "/stderr.txt").c_str());
    std::remove(conf.c_str());
    ::rmdir(dir.c_str());
  } else {
    std::printf("server output kept in %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
