// relay-client: joins a relay-server service as a node and carries datagrams between the other
// node of the room and standard input/output (--stdio) or a local UDP port (--bridge).
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_messages.hpp"
#include "client_options.hpp"
#include "console.hpp"
#include "key_source.hpp"
#include "platform/fd_io.hpp"
#include "platform/process_start.hpp"
#include "probe.hpp"
#include "relay_version.hpp"
#include "session.hpp"

using namespace relay_client;

namespace {

// A descriptor that becomes readable on SIGINT, SIGTERM or SIGHUP. The signals are blocked and
// read from the descriptor inside the poll loop, so that the client always stops between two
// datagrams and can still report what it has carried.
int stop_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Prints --help or --version; none when neither was asked for.
std::optional<int> answer_help_or_version(const ClientOptions& options) {
  if (options.help) {
    static_cast<void>(write_all(STDOUT_FILENO, usage_text()));
    return kExitOk;
  }
  if (options.version) {
    static_cast<void>(write_all(STDOUT_FILENO, std::string("relay-client ") + RELAY_VERSION + "\n"));
    return kExitOk;
  }
  return std::nullopt;
}

// Runs `body` with the stop signals turned into a descriptor that it may watch.
template <typename Body>
int with_stop_fd(Body&& body) {
  const int stop_fd = stop_signal_fd();
  if (stop_fd < 0) {
    say(Error::from_errno("signalfd", errno).text());
    return kExitFailure;
  }
  const int status = body(stop_fd);
  close(stop_fd);
  return status;
}

// The key, from RELAY_KEY or --key-file; the exit status when there is none to use.
std::optional<int> read_key(const ClientOptions& options, std::string* key) {
  std::string warning;
  if (Error err = load_key(options.key_file, std::getenv(std::string(kKeyVariable).c_str()), key,
                           &warning);
      !err.ok()) {
    say(err.text());
    return kExitUsage;
  }
  if (!warning.empty()) say("warning: " + warning);
  return std::nullopt;
}

// The auth requests for the room and for the eviction room; the exit status on failure.
std::optional<int> build_requests(const ClientOptions& options, const std::string& key,
                                  SessionRequests* out) {
  // The eviction room is drawn now, once: the same name for every recovery of this run.
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    say(Error::from_errno("getrandom", errno).text());
    return kExitFailure;
  }
  out->evict_room = eviction_room(options.id, random);
  out->join = build_auth_request(
      {.id = options.id, .key = key, .room = options.room, .type = options.type});
  out->evict = build_auth_request(
      {.id = options.id, .key = key, .room = out->evict_room, .type = options.type});
  const size_t longest = std::max(out->join.size(), out->evict.size());
  if (longest > RELAY_DATAGRAM_MAX) {
    say("the auth request would be " + std::to_string(longest) + " bytes, more than the " +
        std::to_string(RELAY_DATAGRAM_MAX) + " the relay reads; shorten --id, --room or the key");
    return kExitUsage;
  }
  return std::nullopt;
}

// The client's work, after the process is set up.
int run(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ClientOptions options;
  if (Error err = parse_options(args, &options); !err.ok()) {
    say(err.text());
    say("see relay-client --help for every option");
    return kExitUsage;
  }
  if (std::optional<int> done = answer_help_or_version(options)) return *done;
  if (options.mode == Mode::kProbe) {
    return with_stop_fd([&](int stop_fd) { return run_probe(options, stop_fd, steady_clock_source()); });
  }

  std::string key;
  if (std::optional<int> failed = read_key(options, &key)) return *failed;
  SessionRequests requests;
  if (std::optional<int> failed = build_requests(options, key, &requests)) return *failed;

  return with_stop_fd([&](int stop_fd) {
    Session session(options, std::move(requests), stop_fd, STDIN_FILENO, STDOUT_FILENO,
                    steady_clock_source());
    return session.run();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: the relay socket must never become standard output or
  // standard error, where the client's own messages would go to the other node as data.
  if (Error err = keep_standard_descriptors(); !err.ok()) {
    say(err.text());
    return kExitFailure;
  }
  // A reader that goes away (relay-client --stdio | head, a closed terminal) shows as a failed
  // write, not a kill: a message that cannot be written is dropped.
  ignore_broken_pipes();
  // The process holds the key: no core dump, and no other process may read its memory.
  if (Error err = forbid_core_dumps(); !err.ok()) say("warning: " + err.text());
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    say("out of memory");
    return kExitFailure;
  }
}
