#include "metrics/http_server.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "metrics/gzip.hpp"
#include "platform/ascii.hpp"
#include "platform/thread.hpp"

namespace {

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// One client's connection: its request as far as it came, then its answer as far as it went.
struct Conn {
  uint64_t seq = 0;         // accept order: the oldest is evicted first
  int64_t deadline_ms = 0;  // the header's, then the answer's
  bool answering = false;
  std::string in;
  std::string out;
  size_t sent = 0;
};

std::string answer(std::string_view status, std::string_view type, std::string_view extra,
                   const std::string& body, bool head) {
  std::string out;
  out.reserve(160 + (head ? 0 : body.size()));
  out.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n").append(extra).append("\r\n");
  if (!head) out.append(body);
  return out;
}

constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

std::string plain(std::string_view status, std::string_view extra = {}) {
  return answer(status, "text/plain; charset=utf-8", extra, std::string(status) + "\n", false);
}

}  // namespace

struct HttpServer::Loop {
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::string path;
  std::function<std::string()> render;
  std::unordered_map<int, Conn> conns;
  uint64_t next_seq = 0;
  bool listening = true;      // false while the listener is out of the epoll set
  int64_t resume_ms = 0;      // when a listener paused for want of descriptors comes back
  int64_t last_sweep_ms = 0;
  Thread thread;

  ~Loop() {
    for (auto& [fd, c] : conns) ::close(fd);
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "relay-metrics");
    epoll_event events[64];
    for (;;) {
      // Deadlines are checked every 100 ms while there are any; with no client and the
      // listener in place the thread sleeps until something arrives.
      const int timeout = conns.empty() && listening ? -1 : 100;
      const int n = ::epoll_wait(epoll_fd, events, 64, timeout);
      if (n < 0 && errno != EINTR) return;
      const int64_t now = now_ms();
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) return;
        try {
          if (fd == listen_fd) {
            accept_all(now);
          } else {
            serve(fd, events[i].events, now);
          }
        } catch (const std::bad_alloc&) {
          if (fd != listen_fd) close_conn(fd);  // out of memory costs this client alone
        }
      }
      if (now - last_sweep_ms >= 100) sweep(now);
    }
  }

  void accept_all(int64_t now) {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Without a descriptor to take it, the waiting connection keeps the listener
          // readable: free one, or stop listening for a moment instead of spinning.
          if (evict_oldest()) continue;
          pause_listener(now);
        }
        return;
      }
      if (conns.size() >= static_cast<size_t>(kMaxConnections) && !evict_oldest()) {
        ::close(fd);  // every connection is taking its answer: the newest waits its turn
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      Conn& c = conns[fd];
      c.seq = next_seq++;
      c.deadline_ms = now + kHeaderTimeoutMs;
    }
  }

  // Closes the oldest connection that has not sent a whole request; false when there is none.
  bool evict_oldest() {
    int oldest = -1;
    uint64_t seq = UINT64_MAX;
    for (const auto& [fd, c] : conns) {
      if (!c.answering && c.seq < seq) {
        seq = c.seq;
        oldest = fd;
      }
    }
    if (oldest < 0) return false;
    close_conn(oldest);
    return true;
  }

  void pause_listener(int64_t now) {
    if (!listening) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    listening = false;
    resume_ms = now + 100;
  }

  void sweep(int64_t now) {
    last_sweep_ms = now;
    for (auto it = conns.begin(); it != conns.end();) {
      if (now >= it->second.deadline_ms) {
        ::close(it->first);  // leaves the epoll set with it
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (!listening && now >= resume_ms) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) == 0) listening = true;
    }
  }

  void close_conn(int fd) {
    ::close(fd);
    conns.erase(fd);
  }

  void serve(int fd, uint32_t events, int64_t now) {
    const auto found = conns.find(fd);
    if (found == conns.end()) return;
    Conn& c = found->second;
    if (!c.answering) {
      if (!read_request(fd, c)) return close_conn(fd);
      if (!c.answering) return;  // not whole yet
      c.deadline_ms = now + kWriteTimeoutMs;
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      return close_conn(fd);
    }
    if (!write_answer(fd, c)) close_conn(fd);
  }

  // Reads what has come; false when the connection is to be closed. Once the header is whole
  // (or cannot be), the answer is made and `c.answering` set.
  bool read_request(int fd, Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return false;  // the client went before its request was whole
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.in.append(buf, static_cast<size_t>(n));
      const size_t end = c.in.find("\r\n\r\n");
      if (end != std::string::npos) {
        c.out = respond(std::string_view(c.in).substr(0, end));
      } else if (c.in.size() > kMaxHeaderBytes) {
        c.out = plain("431 Request Header Fields Too Large");
      } else {
        continue;
      }
      c.answering = true;
      std::string().swap(c.in);
      return true;
    }
  }

  std::string respond(std::string_view header) {
    const std::string_view line = header.substr(0, header.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
      return plain("400 Bad Request");
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    if (target != path) return plain("404 Not Found");
    const std::string text = render();
    if (accepts_gzip(header_value(header, "accept-encoding"))) {
      if (std::optional<std::string> packed = gzip(text)) {
        return answer("200 OK", kTextFormat, "Content-Encoding: gzip\r\n", *packed, head);
      }
    }
    return answer("200 OK", kTextFormat, {}, text, head);
  }

  // The value of header field `lower_name` (given in lower case), blanks around it trimmed;
  // empty when the request has none.
  static std::string_view header_value(std::string_view header, std::string_view lower_name) {
    size_t at = header.find("\r\n");
    while (at != std::string_view::npos) {
      const size_t start = at + 2;
      const size_t end = header.find("\r\n", start);
      const std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
      at = end;
      const size_t colon = line.find(':');
      if (colon != lower_name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) same = ascii_lower(line[i]) == lower_name[i];
      if (!same) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    return {};
  }

  // Sends what the socket takes; false when done or failed (the connection is closed then).
  static bool write_answer(int fd, Conn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n =
          ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.sent += static_cast<size_t>(n);
    }
    return false;
  }
};

HttpServer::HttpServer(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

HttpServer::~HttpServer() {
  const uint64_t one = 1;
  static_cast<void>(::write(loop_->wake_fd, &one, sizeof one));
  loop_->thread.join();
}

uint16_t HttpServer::port() const { return loop_->port; }

Error HttpServer::start(std::optional<uint32_t> ip_be, uint16_t port, std::string path,
                        std::function<std::string()> render, std::unique_ptr<HttpServer>* out) {
  auto loop = std::make_unique<Loop>();
  loop->path = std::move(path);
  loop->render = std::move(render);
  loop->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (loop->listen_fd < 0) return Error::from_errno("socket", errno);
  const int on = 1;
  if (::setsockopt(loop->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error::from_errno("setsockopt", errno);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = ip_be.value_or(htonl(INADDR_ANY));
  if (::bind(loop->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::from_errno("bind", errno);
  }
  // The backlog holds what arrives while the loop renders a scrape.
  if (::listen(loop->listen_fd, 1024) != 0) return Error::from_errno("listen", errno);
  socklen_t len = sizeof sa;
  if (::getsockname(loop->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Error::from_errno("getsockname", errno);
  }
  loop->port = ntohs(sa.sin_port);
  loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_fd < 0) return Error::from_errno("epoll_create1", errno);
  loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd < 0) return Error::from_errno("eventfd", errno);
  for (const int fd : {loop->listen_fd, loop->wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return Error::from_errno("epoll_ctl", errno);
    }
  }
  Loop* running = loop.get();
  // A small stack: the loop keeps its buffers on the heap.
  if (Error err = Thread::start([running] { running->run(); }, 256 * 1024, &loop->thread);
      !err.ok()) {
    return err;
  }
  out->reset(new HttpServer(std::move(loop)));
  return Error();
}
