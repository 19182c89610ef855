/*
 * Runs the relay server as a child, collects what it prints, and checks its log and its UDP
 * traffic for the tests. RunningService ties the parts together: it takes a port from
 * free_udp_port, writes a configuration into its TempDir, starts a ServerProcess, and counts as
 * ready once the socket is bound and the first log line has been read. ChildProcess hands the read
 * ends of its pipes to a reader thread, which appends to two buffers under a mutex and wakes the
 * waits; those parse the whole buffer again each time. Log marks are positions among the complete
 * lines, so a mark has to be taken before the action whose log line a test waits for. The exchange
 * helpers return assertion results that describe a mismatch, while failures of the harness itself
 * are recorded on the spot with ADD_FAILURE.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/ascii.hpp"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Between two looks at something that changes outside this process (/proc, a child's state).
constexpr Millis kPollStep{5};

// Reads errno when called, so it has to come before any other call that may change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Opens a UDP socket bound to 127.0.0.1:`port`; -1 when the bind fails. Close-on-exec, so that
// the server child never inherits a test's sockets.
int bound_udp_socket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  // No reuse option is set, so the bind fails while another socket holds the port; free_udp_port
  // and PortHolder rely on this. Port 0 lets the kernel choose a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns 0 on failure, a number that no bound socket has, so callers can tell it from a real
// port.
uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Checks only the shape, not the ranges: "9999/99/99 99:99:99 " passes too. The shape is 20
// characters long, the same 20 that bodies_of and split_log cut off, so the three have to change
// together.
bool has_date_prefix(std::string_view line) {
  // YYYY/MM/DD HH:MM:SS followed by the blank that separates it from the body.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // Keeps the loop below from reading past the end. A line of exactly 20 characters can pass, and
  // its body is then empty.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (c != kShape[i]) {
      return false;
    }
  }
  return true;
}

// The complete lines of `text`, without their newlines.
std::vector<std::string> complete_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each round needs a newline, so an unfinished last piece is dropped: "a\nb\nc" gives "a" and
  // "b". Two newlines in a row give an empty line, which still counts for log marks.
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// `from` counts complete lines, malformed ones included, just as log_mark does. Counting bodies
// instead would shift the mark whenever a malformed line came before it. A `from` past the end
// gives an empty list.
std::vector<std::string> bodies_of(const std::vector<std::string>& lines, size_t from) {
  std::vector<std::string> bodies;
  for (size_t i = from; i < lines.size(); ++i) {
    if (has_date_prefix(lines[i])) bodies.push_back(lines[i].substr(20));
  }
  return bodies;
}

// Fixed width with leading zeros, as /proc/net/udp prints addresses; the ninth byte of the buffer
// holds the terminator.
std::string hex_u32(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// None when the process's descriptors cannot be read: the server is not dumpable, and a test
// without CAP_SYS_PTRACE may not look into it.
std::optional<std::set<std::string>> socket_inodes_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == EACCES || errno == EPERM) return std::nullopt;
    // Other errors, such as a process that is already gone, mean "owns no sockets" rather than
    // "unknown". wait_udp_bound then keeps polling, whereas none would make it accept any socket
    // on that address.
    return inodes;
  }
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    // readlink does not terminate the text, so the view below is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0 && (errno == EACCES || errno == EPERM)) {
      // The server is not dumpable, so its descriptors are root's to read: another user, or
      // root without CAP_SYS_PTRACE (a container), may list the folder but not follow a link.
      ::closedir(d);
      return std::nullopt;
    }
    // Skips "." and "..", which are not links, and descriptors closed since the folder was read.
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<size_t>(n));
    if (t.starts_with("socket:[") && t.ends_with("]")) {
      // Cuts off the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
      // characters, so 14 - 9 = 5 are taken from position 8, giving "12345".
      inodes.emplace(t.substr(8, t.size() - 9));
    }
  }
  ::closedir(d);
  return inodes;
}

// Inodes of the UDP sockets whose local address column equals `local` (e.g. 0100007F:2328).
std::vector<std::string> udp_inodes_bound_to(const std::string& local) {
  std::vector<std::string> found;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The two queue sizes are joined by a colon in a data row, and so are the two timer values, so
    // each pair reads as one word and the inode is the tenth. The title row names them separately
    // and cannot be used to count columns.
    std::string sl, local_addr, rem, st, queues, timer, retr, uid, timeout, inode;
    if (fields >> sl >> local_addr >> rem >> st >> queues >> timer >> retr >> uid >> timeout >>
        inode) {
      if (local_addr == local) found.push_back(inode);
    }
  }
  return found;
}

}  // namespace

// ---- configuration files ------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "relay-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << errno_text("mkdtemp");
    return;
  }
  // Set only once the directory exists; after a failure the path stays empty and the destructor
  // removes nothing.
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The overload with an error code reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
  const std::string file = path_ + "/" + name;
  // An existing file of that name is replaced; RunningService relies on this when it writes its
  // configuration again for another port.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write error such as a full disk may show only here; the check
  // has to come after it.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << file;
  return file;
}

std::string json_quote(std::string_view text) {
  std::string q = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below. As unsigned values they are 128 to 255 and are copied unchanged, so text that is not
    // valid UTF-8 stays as it is.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q.push_back('\\');
      q.push_back(c);
    } else if (u < 0x20) {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      q += buf;
    } else {
      q.push_back(c);
    }
  }
  q.push_back('"');
  return q;
}

// Ports are written as given, without a range check, so a test can also produce a configuration
// with an impossible port. An empty list gives {"services":[]}.
std::string config_json(const std::vector<ServiceConf>& services) {
  std::string json = "{\"services\":[";
  for (size_t i = 0; i < services.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"port\":" + std::to_string(services[i].port) + ",\"ip\":" +
            json_quote(services[i].ip) + ",\"key\":" + json_quote(services[i].key) + "}";
  }
  json += "]}\n";
  return json;
}

// ---- ports and sockets --------------------------------------------------------------------

uint16_t free_udp_port() {
  static std::mutex mu;
  // Ports given out earlier in this process. A port is free again as soon as the probe below
  // closes it, so without this set two callers could get the same one before either server has
  // bound it.
  static std::set<uint16_t> handed_out;
  // Mixing the process id with the clock makes test processes that run side by side try different
  // ports first.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> lock(mu);

  int low = 0;
  int high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // An unreadable range sets low to 0, which skips the random choice and leads to the fallback.
  if (!(range >> low >> high)) low = 0;
  // Leaves at least 2001 ports to pick from: with low = 12001 the choice runs from 10000 to 12000.
  if (low > 12000) {
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(rng));
      if (handed_out.contains(port)) continue;
      // Binding is the test of whether the port is free. The socket is closed right after, so the
      // port is not reserved against other processes; RunningService retries for that reason.
      const int fd = bound_udp_socket(port);
      if (fd < 0) continue;
      ::close(fd);
      handed_out.insert(port);
      return port;
    }
  }
  // Fallback: let the system choose.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = bound_udp_socket(0);
    if (fd < 0) break;
    const uint16_t port = local_port(fd);
    ::close(fd);
    // The kernel may offer a port again once the probe has closed it, so one already handed out
    // costs an attempt and the loop goes on.
    if (port != 0 && !handed_out.contains(port)) {
      handed_out.insert(port);
      return port;
    }
  }
  ADD_FAILURE() << "no free UDP port";
  return 0;
}

bool wait_udp_bound(pid_t pid, in_addr_t ip_net_order, uint16_t port, Millis timeout) {
  // /proc/net/udp prints the address as the 32-bit value in host order, so 127.0.0.1 on a
  // little-endian machine reads 0100007F.
  char port_hex[5];
  // Four digits with leading zeros, as in /proc: port 80 becomes 0050.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  const std::string local = hex_u32(ip_net_order) + ":" + port_hex;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The system-wide table is read first; the process's descriptors are looked into only when
    // some socket has the wanted address.
    const std::vector<std::string> candidates = udp_inodes_bound_to(local);
    if (!candidates.empty()) {
      // Without a look into the process, a socket bound there that the test did not make is
      // taken for the server's (the tests' own sockets are bound to other ports).
      const std::optional<std::set<std::string>> owned = socket_inodes_of(pid);
      if (!owned) return true;
      for (const std::string& inode : candidates) {
        if (owned->contains(inode)) return true;
      }
    }
    // Checked after the look, so even a timeout of zero looks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

UdpNode::UdpNode() {
  fd_ = bound_udp_socket(0);
  if (fd_ < 0) {
    ADD_FAILURE() << errno_text("client socket");
    return;
  }
  port_ = local_port(fd_);
}

UdpNode::~UdpNode() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpNode::send_to(uint16_t to_port, std::string_view bytes) const {
  const sockaddr_in to = loopback(to_port);
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // An empty datagram is valid: zero bytes sent then equals the size asked for.
  if (n != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << errno_text("sendto");
}

std::optional<Datagram> UdpNode::receive(Millis timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out again each round, so that a signal interrupting poll does not extend the total
    // wait.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // A negative timeout would make poll wait for ever, so a deadline already passed is raised to
    // 0, which still picks up a datagram that is waiting.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<Millis::rep>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) {
      ADD_FAILURE() << errno_text("poll");
      return std::nullopt;
    }
  }
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom never cuts a datagram
  // short.
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    ADD_FAILURE() << errno_text("recvfrom");
    return std::nullopt;
  }
  // A datagram of length zero gives empty bytes, which callers can tell from the none returned on
  // timeout.
  buf.resize(static_cast<size_t>(n));
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return Datagram{std::move(buf), ip, ntohs(from.sin_port)};
}

// A failed bind records no test failure; the caller learns of it from held().
PortHolder::PortHolder(uint16_t port) : fd_(bound_udp_socket(port)) {}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- control datagrams --------------------------------------------------------------------

std::string control(std::string_view json) {
  // The parentheses matter: braces would make a string of two characters, the first with the value
  // 1.
  std::string d(1, kMarker);
  d += json;
  return d;
}

// The strings pass through json_quote, so a key or id with quotes or control characters still
// gives well-formed JSON. The numbers are written as they are, even for types and commands that
// the server does not know.
std::string auth_request(std::string_view key, std::string_view id, std::string_view room,
                         int64_t type, int64_t cmd) {
  return control("{\"cmd\":" + std::to_string(cmd) + ",\"id\":" + json_quote(id) +
                 ",\"key\":" + json_quote(key) + ",\"roomid\":" + json_quote(room) +
                 ",\"type\":" + std::to_string(type) + "}");
}

const std::string kAuthSuccess = control(R"({"cmd":2,"result":0,"descript":"success"})");
const std::string kAuthParseFailed =
    control(R"({"cmd":2,"result":1,"descript":"parse auth request failed"})");
const std::string kAuthKeyFailed =
    control(R"({"cmd":2,"result":2,"descript":"check secret key failed"})");
// The text contains a closing parenthesis followed by a quote, which would end a plain raw string
// early; the delimiter j prevents that.
const std::string kAuthCapacityFull =
    control(R"j({"cmd":2,"result":3,"descript":"reached maximum capacity(2)"})j");

std::string printable(std::string_view bytes) {
  std::string p;
  append_shown(bytes, '\0', &p);
  return p;
}

// ---- child processes and the server -------------------------------------------------------

LogLines split_log(std::string_view err_text) {
  LogLines out;
  for (std::string& line : complete_lines(err_text)) {
    if (has_date_prefix(line)) {
      out.bodies.push_back(line.substr(20));
    } else {
      out.malformed.push_back(std::move(line));
    }
  }
  return out;
}

// Prepares the pipes, lists what the child does with its descriptors, spawns it, closes the
// child's ends here and only then starts the reader. Each early return leaves pid_ at -1 and no
// thread running, so the destructor has nothing to stop or join.
ChildProcess::ChildProcess(std::string program, const std::vector<std::string>& args,
                           ChildOptions options)
    : program_(std::move(program)) {
  // pipes[0]: standard input (when asked for), [1]: standard output, [2]: standard error.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const auto close_all = [&pipes] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  const bool closed[3] = {false, options.close_stdout, options.close_stderr};
  for (int i = options.stdin_pipe ? 0 : 1; i < 3; ++i) {
    if (closed[i]) continue;
    // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
    // makes on 0, 1 and 2 do not carry the flag, so those are what the child keeps.
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      ADD_FAILURE() << errno_text("pipe2");
      close_all();
      return;
    }
  }

  int unread_fd = -1;  // stdout_unread: the write end, the child's alone once it runs
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  for (int i = 1; i < 3; ++i) {
    if (closed[i]) {
      posix_spawn_file_actions_addclose(&actions, i);
    } else {
      posix_spawn_file_actions_adddup2(&actions, pipes[i][1], i);
    }
  }
  if (options.stdout_unread) {
    // A pipe of its own, of which only the child's end stays open.
    int unread[2];
    if (::pipe2(unread, O_CLOEXEC) != 0) {
      ADD_FAILURE() << errno_text("pipe2");
    } else {
      // File actions run in the order they were added, so this replaces the standard output set up
      // above. The captured pipe then loses its last writer, and the reader sees its end at once.
      posix_spawn_file_actions_adddup2(&actions, unread[1], 1);
      ::close(unread[0]);
      // Has to stay open until posix_spawn has run, because the dup2 takes place in the child.
      unread_fd = unread[1];
    }
  }

  std::vector<std::string> storage;
  if (!options.empty_argv) {
    storage.push_back(program_);
    storage.insert(storage.end(), args.begin(), args.end());
  }
  // These pointers lead into `storage`, which must not grow from here on: growing may move the
  // strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // A list that is set but empty gives the child an empty environment; only an unset one passes on
  // the test's own.
  if (options.env) {
    for (std::string& s : *options.env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // Takes the program as a path, without a search through PATH, and returns the error number
  // itself; the message below therefore uses rc and not errno.
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(),
                               options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (unread_fd >= 0) ::close(unread_fd);
  // The child's ends of the pipes belong to the child alone.
  for (int* fd : {&pipes[0][0], &pipes[1][1], &pipes[2][1]}) {
    // A write end left open here would keep the reader from ever seeing the end of the stream, and
    // the join in the destructor would hang.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program_ << ": " << std::strerror(rc);
    close_all();
    return;
  }
  pid_ = pid;
  stdin_fd_ = pipes[0][1];
  // From here on the thread owns both read ends and closes them; a stream started closed is passed
  // as -1. The thread uses the mutex and buffers, which are already constructed because it starts
  // in the constructor's body.
  reader_ = std::thread([this, o = pipes[1][0], e = pipes[2][0], leaves = options.err_reader_leaves] {
    read_loop(o, e, leaves);
  });
}

ChildProcess::~ChildProcess() {
  // Comes first, so that a child still reading its input sees the end of it.
  close_stdin();
  if (pid_ > 0) stop();
  // The child is reaped, so both pipes reach their end; the reader stops by itself.
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::write_stdin(std::string_view bytes) {
  // A pipe may accept only part of the data, so the loop goes on with the rest until nothing is
  // left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errno_text(("write to the standard input of " + program_).c_str());
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Makes a second call harmless: the destructor closes again, and by then the number could belong
  // to another file.
  stdin_fd_ = -1;
}

// Runs on the reader thread until both streams have ended. It takes the lock only to append, never
// while it waits, so tests can read the buffers while the child is silent.
void ChildProcess::read_loop(int out_fd, int err_fd, bool err_leaves) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&out_, &err_};
  char buf[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll ignores entries with a negative descriptor, so a stream that has ended or was never
    // opened simply drops out.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event and not just POLLIN: a hang-up without data has to reach the read,
      // which returns 0 and closes the stream.
      if (fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 1 && err_leaves) {
          const size_t end = err_.find('\n');
          if (end != std::string::npos) {
            // One read can bring more than the first line, so the rest is cut off: "a\nb" shrinks
            // to "a\n". Closing the read end afterwards is what makes the child's later writes
            // fail.
            err_.resize(end + 1);
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set only after both streams are closed, so whoever sees it true knows that the buffers will
  // not change any more.
  eof_ = true;
  cv_.notify_all();
}

// The time limit matters because a process started by the child can inherit the pipes and hold
// them open after the child has ended.
bool ChildProcess::drained(Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return eof_; });
}

std::string ChildProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// The status is kept because a process can be reaped only once; later calls return the stored
// value. None means not started, not ended in time, or a failed waitpid.
std::optional<int> ChildProcess::wait_for_exit(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!status_) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      // Does not block, and comes before the deadline check, so a timeout of 0 is a single look at
      // whether the child has ended.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 && errno != EINTR) {
        ADD_FAILURE() << errno_text("waitpid");
        return std::nullopt;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollStep);
    }
  }
  // The process has ended; let the reader drain what is left in the pipes.
  if (!drained(kMustHappen)) ADD_FAILURE() << "the output pipes of " << program_ << " stay open";
  return status_;
}

void ChildProcess::stop(Millis grace) {
  // Once reaped, the process id may be given to another process, so no signal may be sent to it.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits without a limit, as SIGKILL cannot be caught or ignored; only an interruption by a
  // signal repeats the call.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  drained(kMustHappen);
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, ChildOptions options)
    : ChildProcess(RELAY_SERVER_BIN, args, std::move(options)) {}

std::vector<std::string> ServerProcess::log_bodies() const { return log_bodies_since(0); }

// A line still being written is not counted, so it falls after the mark once it is complete.
size_t ServerProcess::log_mark() const { return complete_lines(err()).size(); }

std::vector<std::string> ServerProcess::log_bodies_since(size_t mark) const {
  return bodies_of(complete_lines(err()), mark);
}

bool ServerProcess::wait_for_log(std::string_view body, Millis timeout, size_t from) const {
  // The predicate runs with the output mutex held and has to use the text it is given; calling
  // err() or log_mark() inside would lock the same mutex again and deadlock.
  return wait_until(
      [&](const std::string&, const std::string& err) {
        for (const std::string& b : bodies_of(complete_lines(err), from)) {
          if (b == body) return true;
        }
        return false;
      },
      timeout);
}

bool ServerProcess::wait_for_log_matching(const std::regex& re, Millis timeout,
                                          size_t from) const {
  return wait_until(
      [&](const std::string&, const std::string& err) {
        for (const std::string& b : bodies_of(complete_lines(err), from)) {
          if (std::regex_match(b, re)) return true;
        }
        return false;
      },
      timeout);
}

bool ServerProcess::wait_for_log_count(std::string_view body, size_t count,
                                       Millis timeout) const {
  return wait_until(
      [&](const std::string&, const std::string& err) {
        size_t seen = 0;
        for (const std::string& b : bodies_of(complete_lines(err), 0)) {
          if (b == body) ++seen;
        }
        // More lines than `count` pass as well, so this proves a minimum and not an exact number.
        return seen >= count;
      },
      timeout);
}

bool ServerProcess::wait_for_stdout_line(std::string_view line, Millis timeout) const {
  // The newlines on both sides rule out a match inside a longer line. The one put before the
  // output below lets its first line match: "ready\n" is searched as "\nready\n".
  const std::string needle = "\n" + std::string(line) + "\n";
  return wait_until(
      [&](const std::string& out, const std::string&) {
        return ("\n" + out).find(needle) != std::string::npos;
      },
      timeout);
}

::testing::AssertionResult ServerProcess::clean_output(
    const std::vector<std::string>& secrets) const {
  const std::string o = out();
  const std::string e = err();
  const LogLines lines = split_log(e);
  if (!lines.malformed.empty()) {
    return ::testing::AssertionFailure()
           << "log line without the date prefix: \"" << printable(lines.malformed.front())
           << "\"";
  }
  // Only an ended process is held to this, since a running one may be in the middle of writing a
  // line.
  if (exited() && !e.empty() && e.back() != '\n') {
    return ::testing::AssertionFailure() << "standard error ends inside a line";
  }
  for (const std::string& s : secrets) {
    if (o.find(s) != std::string::npos) {
      return ::testing::AssertionFailure() << "standard output shows the key \"" << s << "\"";
    }
    if (e.find(s) != std::string::npos) {
      return ::testing::AssertionFailure() << "the log shows the key \"" << s << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads as "exited with 1" and 9
// as "killed by signal 9".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// ---- one running service ------------------------------------------------------------------

RunningService::RunningService() {
  // A port found free can be taken by another test's process before the server binds it: then
  // the bind fails, and the service starts again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_udp_port();
    const std::string conf = dir_.write("relay_conf.json", config_json({{"127.0.0.1", port_}}));
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{conf});
    // The worker logs its enter line before it binds; waiting for the line as well makes sure
    // that the pipe has been drained up to it, so that log marks taken later start clean.
    ready_ = server_->spawned() &&
             wait_udp_bound(server_->pid(), htonl(INADDR_LOOPBACK), port_, kMustHappen) &&
             server_->wait_for_log("enter  0 relay core process");
    // Only a taken port is worth another attempt; after any other failure the server is kept so
    // that its output can be examined. After five taken ports server_ is empty, so ready() has to
    // be true before server() or admit() is used.
    if (ready_ || server_->out().find(": bind: Address already in use") == std::string::npos) return;
    server_.reset();  // ends the process; its port was taken
  }
}

::testing::AssertionResult expect_answer(uint16_t service_port, const UdpNode& node,
                                         std::string_view request, const std::string& expected) {
  // The next datagram at `node` is taken for the answer, so one left unread from an earlier
  // exchange would be compared in its place.
  node.send_to(service_port, request);
  const std::optional<Datagram> got = node.receive(kMustHappen);
  if (!got) {
    return ::testing::AssertionFailure()
           << "no answer to \"" << printable(request.substr(0, 200)) << "\"; expected \""
           << printable(expected) << "\"";
  }
  if (got->bytes != expected) {
    return ::testing::AssertionFailure()
           << "answer to \"" << printable(request.substr(0, 200)) << "\" is \""
           << printable(got->bytes)
           << "\" (" << got->bytes.size() << " bytes); expected \"" << printable(expected)
           << "\" (" << expected.size() << " bytes)";
  }
  if (got->from_ip != "127.0.0.1" || got->from_port != service_port) {
    return ::testing::AssertionFailure() << "answer came from " << got->from_ip << ":"
                                         << got->from_port << ", not 127.0.0.1:" << service_port;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RunningService::admit(const UdpNode& node, std::string_view id,
                                                 std::string_view room, int64_t type) {
  // Taken before the request goes out: an earlier admission of the same id logs the same text and
  // would otherwise satisfy the wait.
  const size_t mark = server_->log_mark();
  ::testing::AssertionResult answered =
      expect_answer(node, auth_request(kServiceKey, id, room, type), kAuthSuccess);
  if (!answered) return answered;
  // The outcome's line follows the answer; wait for it so that later log marks start clean.
  const std::string line = "check secret key success , add  " + std::string(id);
  if (!server_->wait_for_log(line, kMustHappen, mark)) {
    return ::testing::AssertionFailure() << "no log line \"" << printable(line) << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult expect_relayed(uint16_t service_port, const UdpNode& from,
                                          const UdpNode& to, std::string_view payload,
                                          std::optional<std::string_view> delivered) {
  // Only an unset `delivered` stands for the payload; an empty text that is set means that an
  // empty datagram is expected.
  const std::string_view want = delivered ? *delivered : payload;
  from.send_to(service_port, payload);
  const std::optional<Datagram> got = to.receive(kMustHappen);
  if (!got) {
    return ::testing::AssertionFailure()
           << "datagram of " << payload.size() << " bytes from port " << from.port()
           << " did not reach port " << to.port();
  }
  if (got->bytes != want) {
    return ::testing::AssertionFailure()
           << "port " << to.port() << " received " << got->bytes.size() << " bytes \""
           << printable(got->bytes.substr(0, 80)) << "\"; expected " << want.size()
           << " bytes \"" << printable(want.substr(0, 80)) << "\"";
  }
  if (got->from_ip != "127.0.0.1" || got->from_port != service_port) {
    return ::testing::AssertionFailure() << "relayed datagram came from " << got->from_ip
                                         << ":" << got->from_port << ", not 127.0.0.1:"
                                         << service_port;
  }
  return ::testing::AssertionSuccess();
}

void RunningService::finish() {
  if (!server_) return;
  // The streamed text is evaluated only when the check fails, and the status is stored by then, so
  // the dereference has a value.
  EXPECT_FALSE(server_->wait_for_exit(0ms).has_value())
      << "the server ended by itself: " << describe_status(*server_->wait_for_exit(0ms));
  // Comes before the output check, so that the pipes are drained and the rule about an unfinished
  // last line applies.
  server_->stop();
  EXPECT_TRUE(server_->clean_output(secrets_));
  server_.reset();
}

::testing::AssertionResult receives_nothing(const UdpNode& node) {
  // Takes the full kMustNotHappen when it succeeds. A datagram that does arrive is consumed, and
  // one still queued from earlier counts as well.
  const std::optional<Datagram> got = node.receive(kMustNotHappen);
  if (got) {
    return ::testing::AssertionFailure()
           << "port " << node.port() << " received " << got->bytes.size() << " bytes \""
           << printable(got->bytes.substr(0, 80)) << "\" from " << got->from_ip << ":"
           << got->from_port;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult bodies_match(const std::vector<std::string>& actual,
                                        const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  // Starting with the size comparison keeps expected[i] in range; lists of different length skip
  // the loop.
  for (size_t i = 0; same && i < actual.size(); ++i) {
    // The placeholder stands for exactly one line and never for none, so each variable line needs
    // its own entry in the expected list.
    same = expected[i] == kAnyLine ? !actual[i].empty() : actual[i] == expected[i];
  }
  if (same) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "log bodies differ\n  expected (" << expected.size() << "):";
  for (const std::string& e : expected) failure << "\n    \"" << printable(e) << "\"";
  failure << "\n  actual (" << actual.size() << "):";
  for (const std::string& a : actual) failure << "\n    \"" << printable(a) << "\"";
  return failure;
}

}  // namespace e2e
