// relay-conf as a process, in what surrounds it: an output whose reader has gone, a closed
// standard output, a file that does not fit in memory, a key that no auth request can carry, a
// file of every port with a finding for each. Each case runs the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "auth_messages.hpp"
#include "conf_check.hpp"
#include "conf_cli.hpp"
#include "harness.hpp"
#include "protocol/auth.hpp"

namespace relay_conf {
namespace {

// A build under AddressSanitizer or ThreadSanitizer: their shadow memory alone exceeds any
// address-space limit a test sets.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

std::string conf_file(const e2e::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.write(name, text);
  EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
  return path;
}

std::string one_service(const std::string& key_json) {
  return R"({"services": [{"port": 9000, "ip": "127.0.0.1", "key": )" + key_json + "}]}";
}

// 65,535 services, each with a member the server does not read: a warning apiece, wherever the
// check runs.
std::string every_port() {
  std::string text = "{\"services\": [\n";
  for (int port = 1; port <= 65535; ++port) {
    text += R"(  {"port": )" + std::to_string(port) +
            R"(, "ip": "127.0.0.1", "key": "key-of-port-)" + std::to_string(port) +
            R"(-long-enough", "note": 1})";
    text += port < 65535 ? ",\n" : "\n";
  }
  return text + "]}\n";
}

// The ports below 1024 are a problem or a warning depending on the machine's privileges.
constexpr int kAnyVerdict = -1;

struct Case {
  const char* name;
  std::string program;  // RELAY_CONF_BIN, or a shell that runs it under a limit
  std::vector<std::string> args;
  e2e::ChildOptions streams;
  e2e::Millis within;  // it ends by itself before this
  int exit_code;  // kAnyVerdict: a finished check, with or without problems
  std::string out_has;  // "" for nothing asked
  std::string err_has;
};

e2e::ChildOptions stdout_unread() {
  e2e::ChildOptions o;
  o.stdout_unread = true;
  return o;
}

e2e::ChildOptions stdout_closed() {
  e2e::ChildOptions o;
  o.close_stdout = true;
  return o;
}

// Each case has a bound on wall-clock time: a "Timing" suite, run alone.
TEST(ConfProcessTiming, EachCaseEndsWithItsStatusAndItsReason) {
  e2e::TempDir dir;
  const std::string clean =
      conf_file(dir, "clean.json", one_service("\"" + std::string(70, 'k') + "\""));
  const std::string longest = conf_file(
      dir, "longest.json", one_service("\"" + std::string(kMaxKeyBytes, 'k') + "\""));
  const std::string too_long = conf_file(
      dir, "too-long.json", one_service("\"" + std::string(kMaxKeyBytes + 1, 'k') + "\""));
  // 727 quotation marks: 727 bytes of key, each written \" in a request.
  std::string quotes = "\"";
  for (int i = 0; i < 727; ++i) quotes += "\\\"";
  quotes += "\"";
  const std::string escaped_too_long = conf_file(dir, "escaped.json", one_service(quotes));
  const std::string all_ports = conf_file(dir, "all-ports.json", every_port());
  // About 100 MB of valid configuration (white space between the members), under an address
  // space of 150 MB: the file alone fits, reading it does not.
  const std::string huge = conf_file(
      dir, "huge.json",
      "{\"services\": [" + std::string(100 << 20, ' ') + one_service("\"" + std::string(70, 'k') +
                                                                     "\"").substr(14));
  const std::string relay_conf = RELAY_CONF_BIN;

  std::vector<Case> cases = {
      {"standard output's reader has gone", relay_conf, {"check", clean}, stdout_unread(),
       e2e::kMustHappen, kExitTrouble, "", "relay-conf: cannot write to standard output"},
      {"a closed standard output takes no configuration", relay_conf,
       {"gen", "--ports", "9000-9001", "--ip", "127.0.0.1"}, stdout_closed(), e2e::kMustHappen,
       kExitTrouble, "", "relay-conf: standard output is closed"},
      {"the longest key that fits", relay_conf, {"check", longest}, {}, e2e::kMustHappen,
       kExitClean, "1 service, 0 problems", ""},
      {"a key one byte too long", relay_conf, {"check", too_long}, {}, e2e::kMustHappen,
       kExitProblems,
       "problem: the key takes 1453 bytes in an auth request, more than the 1452 that fit", ""},
      {"a key too long once escaped", relay_conf, {"check", escaped_too_long}, {},
       e2e::kMustHappen, kExitProblems, "the key takes 1454 bytes in an auth request", ""},
      // systemd gives the unit's check (ExecStartPre) 90 s; it must take seconds.
      {"every port, a warning for each", relay_conf, {"check", all_ports}, {},
       e2e::Millis(30000), kAnyVerdict, "65535 services, ", ""},
  };
  // An address-space limit cannot apply under a sanitizer: that case belongs to the normal build.
  if (!kSanitizerBuild) {
    cases.push_back({"a file that does not fit in memory",
                     "/bin/sh",
                     {"-c", "ulimit -v 150000 && exec \"$0\" check \"$1\"", relay_conf, huge},
                     {},
                     e2e::kMustHappen,
                     kExitTrouble,
                     "",
                     "relay-conf: cannot read the configuration: " + huge +
                         " does not fit in this process's memory"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ChildProcess run(c.program, c.args, c.streams);
    const std::optional<int> status = run.wait_for_exit(c.within);
    ASSERT_TRUE(status) << "still running after " << c.within.count() << " ms";
    EXPECT_TRUE(c.exit_code == kAnyVerdict
                    ? e2e::exited_with(status, kExitClean) || e2e::exited_with(status, kExitProblems)
                    : e2e::exited_with(status, c.exit_code))
        << e2e::describe_status(*status) << ", expected exit " << c.exit_code << "; it said:\n"
        << run.err();
    if (!c.out_has.empty()) {
      EXPECT_NE(run.out().find(c.out_has), std::string::npos) << run.out().substr(0, 2000);
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(run.err().find(c.err_has), std::string::npos) << run.err();
    }
  }
}

// The limit is relay-client's own request at its shortest: an empty ID and room, and the key
// that fills the datagram the relay reads.
TEST(ConfProcess, TheKeyLimitIsWhatTheClientsShortestRequestLeaves) {
  const std::string key(kMaxKeyBytes, 'k');
  const std::string request = relay_client::build_auth_request(
      {.id = "", .key = key, .room = "", .type = RELAY_CONSUME});
  EXPECT_EQ(request.size(), RELAY_DATAGRAM_MAX);
  EXPECT_EQ(kRequestMax, RELAY_DATAGRAM_MAX);
}

}  // namespace
}  // namespace relay_conf
