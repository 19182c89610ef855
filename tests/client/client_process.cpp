#include "client_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

extern char** environ;

namespace client_e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Millis kPollStep{5};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& args,
                             std::optional<std::string> key) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("pipe2");
    return;  // the few descriptors of a failed set-up are left to the end of the test run
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> storage;
  storage.emplace_back(RELAY_CLIENT_BIN);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("RELAY_KEY=")) env_storage.emplace_back(*e);
  }
  if (key) env_storage.push_back("RELAY_KEY=" + *key);
  std::vector<char*> envp;
  for (std::string& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, RELAY_CLIENT_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << RELAY_CLIENT_BIN << ": " << std::strerror(rc);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

ClientProcess::~ClientProcess() {
  close_stdin();
  if (pid_ > 0) stop();
  if (reader_.joinable()) reader_.join();
}

void ClientProcess::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errno_text("write to the client's standard input");
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ClientProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ClientProcess::read_loop(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&out_, &err_};
  char buf[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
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
  eof_ = true;
  cv_.notify_all();
}

template <typename Pred>
bool ClientProcess::wait_until(Pred pred, Millis timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(); });
}

std::string ClientProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ClientProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ClientProcess::wait_for_err(std::string_view needle, Millis timeout) const {
  return wait_until([&] { return err_.find(needle) != std::string::npos; }, timeout);
}

bool ClientProcess::wait_for_out_size(size_t size, Millis timeout) const {
  return wait_until([&] { return out_.size() >= size; }, timeout);
}

std::optional<int> ClientProcess::wait_for_exit(Millis timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!status_) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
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
  // Let the reader drain what is left in the pipes.
  if (!wait_until([&] { return eof_; }, e2e::kMustHappen)) {
    ADD_FAILURE() << "the client's output pipes stay open";
  }
  return status_;
}

void ClientProcess::stop(Millis grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  wait_until([&] { return eof_; }, e2e::kMustHappen);
}

uint16_t announced_bridge_port(const std::string& err_text) {
  static const std::regex re("bridging 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  if (!std::regex_search(err_text, m, re)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1].str()));
}

}  // namespace client_e2e
