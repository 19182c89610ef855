#include "firewall_rules.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

extern char** environ;

namespace relay_conf {

namespace {

// The words of a line, split at blanks; a set's braces and commas stand as words of their own.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '{' || c == '}' || c == ',') {
      out.push_back(line.substr(i++, 1));
    } else {
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '{' &&
             line[j] != '}' && line[j] != ',') {
        ++j;
      }
      out.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whether `item` ("9000", "9000-9010", "9000:9010", ":9010", "9000:") holds `port`.
bool item_holds(std::string_view item, int64_t port) {
  const size_t dash = item.find_first_of("-:");
  if (dash == std::string_view::npos) return number(item) == port;
  const std::string_view lo_text = item.substr(0, dash);
  const std::string_view hi_text = item.substr(dash + 1);
  const std::optional<int64_t> lo = lo_text.empty() ? 0 : number(lo_text);
  const std::optional<int64_t> hi = hi_text.empty() ? 65535 : number(hi_text);
  return lo && hi && *lo <= port && port <= *hi;
}

// The port expression that starts at words[i]: one item, a set "{ a , b-c }", or an iptables
// list "a,b:c" (split into words at the commas).
bool expression_holds(const std::vector<std::string_view>& w, size_t i, int64_t port) {
  if (i < w.size() && (w[i] == "!=" || w[i] == "!")) ++i;
  if (i >= w.size()) return false;
  if (w[i] == "{") {
    for (++i; i < w.size() && w[i] != "}"; ++i) {
      if (w[i] != "," && item_holds(w[i], port)) return true;
    }
    return false;
  }
  for (; i < w.size(); i += 2) {
    if (item_holds(w[i], port)) return true;
    if (i + 1 >= w.size() || w[i + 1] != ",") break;
  }
  return false;
}

// Runs `argv` with standard output into a pipe and everything else to /dev/null; its output
// when it exits with status 0.
std::optional<std::string> output_of(const std::vector<const char*>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr,
                              const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The output of tool `name` with `args`, found on PATH or else in /usr/sbin (where a user's
// PATH often does not reach); none when it cannot run or fails.
std::optional<std::string> run_tool(const char* name, std::vector<const char*> args) {
  for (const std::string& program : {std::string(name), "/usr/sbin/" + std::string(name)}) {
    std::vector<const char*> argv = {program.c_str()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    if (std::optional<std::string> out = output_of(argv)) return out;
  }
  return std::nullopt;
}

}  // namespace

bool rule_names_udp_port(std::string_view rule, int64_t port) {
  const std::vector<std::string_view> w = words(rule);
  // iptables-save: "-p udp" and "--dport", "--sport", "--dports", "--sports".
  bool udp_protocol = false;
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if ((w[i] == "-p" || w[i] == "--protocol") && w[i + 1] == "udp") udp_protocol = true;
  }
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string_view word = w[i];
    if (word == "--dport" || word == "--sport" || word == "--dports" || word == "--sports" ||
        word == "--destination-port" || word == "--source-port") {
      if (udp_protocol && expression_holds(w, i + 1, port)) return true;
    }
    // nftables: "udp dport EXPR", "udp sport EXPR", "th dport EXPR" (any transport).
    if ((word == "dport" || word == "sport") && i > 0 && (w[i - 1] == "udp" || w[i - 1] == "th")) {
      if (expression_holds(w, i + 1, port)) return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> read_firewall_rules() {
  std::optional<std::vector<std::string>> rules;
  // iptables through nftables (iptables-nft) shows in nft's listing; the legacy tables do not.
  for (const auto& [tool, args] :
       {std::pair<const char*, std::vector<const char*>>{"nft", {"list", "ruleset"}},
        {"iptables-legacy-save", {}}}) {
    const std::optional<std::string> text = run_tool(tool, args);
    if (!text) continue;
    if (!rules) rules.emplace();
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) rules->push_back(line);
    }
  }
  return rules;
}

}  // namespace relay_conf
