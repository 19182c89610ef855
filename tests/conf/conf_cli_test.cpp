// relay-conf's command line: exit statuses, gen's output and files, and a generated file run
// by the real server.
#include "conf_cli.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conf_check.hpp"
#include "conf_gen.hpp"
#include "config/config.hpp"
#include "host_facts.hpp"
#include "harness.hpp"
#include "relay_version.hpp"
#include "support/skip.hpp"

namespace relay_conf {
namespace {

// Holds what one command line gave: the exit status and the text meant for standard output and
// standard error, kept apart so a test can demand that one of them stays empty. The status has no
// default; run() sets it.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Calls run_cli in this process rather than starting a program, so args leaves out the program
// name and a crash would end the test itself. Both strings start empty on each call, so no text
// carries over from an earlier run.
CliRun run(const std::vector<std::string>& args) {
  CliRun r;
  r.status = run_cli(args, &r.out, &r.err);
  return r;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives "" just as an empty one
// does, so callers that care compare the text or count its services.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of the given content and mode in `dir`.
std::string conf_file(const e2e::TempDir& dir, const std::string& name, const std::string& text,
                      mode_t mode = 0600) {
  // The chmod after the write sets the exact mode whatever the umask is; 0644 must really be 0644
  // for the case about a readable file. EXPECT is used because ASSERT cannot appear in a function
  // that returns a value.
  const std::string path = dir.write(name, text);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Looked for as a substring, so help text may go on after it. It is expected on standard output
// when help is asked for, and on standard error when there are no arguments.
const std::string kUsage = "Usage: relay-conf check [--name SHOWN] [--reload] FILE";

// Runs a table of command lines against small files that each differ from the clean one in one
// respect, so a changed status points at one rule.
TEST(ConfCli, ExitStatuses) {
  e2e::TempDir dir;
  // The key begins with kServiceKey, so a message that quoted the whole key would also contain
  // kServiceKey, which the loop below searches for after every case.
  const std::string key = std::string(e2e::kServiceKey) + "-long-enough";
  const std::string clean = conf_file(
      dir, "clean.json",
      R"({"services": [{"port": 9000, "ip": "127.0.0.1", "key": ")" + key + "\"}]}");
  // An extra member beside a valid "key" is only a warning and keeps the clean status. In
  // open.json the misspelled "kye" leaves the service without a "key", and that is a problem.
  const std::string warned = conf_file(
      dir, "warned.json",
      R"({"services": [{"port": 9000, "ip": "127.0.0.1", "key": ")" + key + "\", \"x\": 1}]}");
  const std::string open = conf_file(
      dir, "open.json", R"({"services": [{"port": 9000, "ip": "127.0.0.1", "kye": ")" + key + "\"}]}");
  // The same bytes as clean.json with a wider mode, so the problem reported at 1:1 can only come
  // from the mode.
  const std::string loose = conf_file(dir, "loose.json", slurp(clean), 0644);
  // The text is 14 characters long, so the syntax error is expected at column 15, one past the
  // end, where the input stops.
  const std::string bad_syntax = conf_file(dir, "syntax.json", "{\"services\": [");
  const std::string reloads = conf_file(
      dir, "reloads.json",
      R"({"reload": "signal", "services": [{"port": 9000, "ip": "127.0.0.1", "key": ")" + key +
          "\"}]}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in standard output ("" for nothing)
    std::string err_has;  // in standard error ("" for nothing)
  };
  // Positions are line:column, counted from 1. In open.json, 14 characters lead up to the
  // service's brace at column 15, "port" starts at 16 and "ip" at 30, so the quote that opens
  // "kye" is at column 49. With --name the shown name replaces the path in front of the position;
  // an empty --name= keeps the path.
  const Case kCases[] = {
      {{"check", clean}, kExitClean, clean + ": 1 service, 0 problems, 0 warnings\n", ""},
      {{"check", warned}, kExitClean, "1 service, 0 problems, 1 warning\n", ""},
      {{"check", open}, kExitProblems, open + ":1:49: problem: member \"kye\"", ""},
      {{"check", loose}, kExitProblems, loose + ":1:1: problem: the file is readable", ""},
      {{"check", bad_syntax}, kExitProblems, bad_syntax + ":1:15: problem: syntax error", ""},
      {{"check", dir.path() + "/missing.json"}, kExitTrouble, "", "No such file or directory"},
      {{"check", dir.path()}, kExitTrouble, "", "Is a directory"},
      {{"check"}, kExitTrouble, "", "check takes one file"},
      {{"check", clean, open}, kExitTrouble, "", "check takes one file"},
      {{"check", "--name", "/etc/x.json", open}, kExitProblems, "/etc/x.json:1:49: problem:", ""},
      {{"check", "--name"}, kExitTrouble, "", "--name needs a value"},
      // For a reload, the file must ask for reloads: else the signal ends the server.
      {{"check", "--reload", clean}, kExitProblems,
       clean + ":1:1: problem: the file has no \"reload\", so a server started from it ends "
               "at the reload signal (SIGHUP)",
       ""},
      {{"check", reloads, "--reload"}, kExitClean, "1 service, 0 problems, 0 warnings\n", ""},
      {{"check", reloads}, kExitClean, "1 service, 0 problems, 0 warnings\n", ""},
      {{"check", "--reload=yes", reloads}, kExitTrouble, "", "--reload takes no value"},
      {{}, kExitTrouble, "", kUsage},
      {{"verify", clean}, kExitTrouble, "", "unknown command \"verify\""},
      {{"--help"}, kExitClean, kUsage, ""},
      // Each command answers --help (or -h) as the top level does, before reading anything else.
      {{"check", "--help"}, kExitClean, kUsage, ""},
      {{"check", open, "-h"}, kExitClean, kUsage, ""},
      {{"gen", "--help"}, kExitClean, kUsage, ""},
      {{"gen", "--ports", "x", "-h"}, kExitClean, kUsage,
       ""},
      // ... but not where it is an option's value: here, the name a report gives the file.
      {{"check", "--name", "--help", dir.path() + "/missing.json"}, kExitTrouble, "",
       "No such file or directory"},
      {{"--version"}, kExitClean, std::string("relay-conf ") + RELAY_VERSION + "\n", ""},
      // Options as relay-client reads them: a value after "=" or as the next argument, and
      // options before the command as well as after it.
      {{"check", "--name=/etc/x.json", open}, kExitProblems, "/etc/x.json:1:49: problem:", ""},
      {{"--name", "/etc/x.json", "check", open}, kExitProblems, "/etc/x.json:1:49: problem:", ""},
      {{"-h", "check"}, kExitClean, kUsage, ""},
      {{"gen", "--ports=20000", "--ip=127.0.0.1", "--output=" + dir.path() + "/eq.json"},
       kExitClean, "", "wrote 1 service to " + dir.path() + "/eq.json (mode 0600)"},
      {{"check", "--help=yes", clean}, kExitTrouble, "", "--help takes no value"},
      {{"check", "--version=1", clean}, kExitTrouble, "", "--version takes no value"},
      {{"check", "--ports", "9000", clean}, kExitTrouble, "", "check takes no --ports"},
      {{"check", "--bogus", clean}, kExitTrouble, "", "unknown option \"--bogus\""},
      {{"--name", "x"}, kExitTrouble, "", "no command; give check or gen"},
      {{"check", "--name=", open}, kExitProblems, open + ":1:49: problem:", ""},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("relay-conf" + line);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // find("") returns 0 and never npos, so the substring check below would pass on any output. An
    // empty expectation needs this separate comparison to mean that nothing was printed.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // No case may print the key, on either stream, even when the report is about the very member
    // that holds it.
    EXPECT_EQ((r.out + r.err).find(e2e::kServiceKey), std::string::npos);
  }
}

// The file's group and its users come from the user database, and only for a file that its
// group may read: this process's own group, with this process's user in it when that group is
// the user's primary one.
TEST(ReadHostFacts, FileGroupAndItsUsers) {
  e2e::TempDir dir;
  const std::string shared = conf_file(dir, "shared.json", "{}", 0640);
  const std::string own = conf_file(dir, "own.json", "{}", 0600);
  // A new file may take its group from the directory instead of the process, so the group is set
  // explicitly. An owner of -1 leaves the owner as it is.
  ASSERT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
  const group* gr = ::getgrgid(::getegid());
  const passwd* pw = ::getpwuid(::geteuid());
  if (gr == nullptr || pw == nullptr) {
    RELAY_SKIP() << "this process's user or group is not in the user database";
  }
  // getgrgid and getpwuid return pointers to static storage that later lookups may overwrite, so
  // the names are copied before read_host_facts runs.
  const std::string group_name = gr->gr_name;
  const std::string user_name = pw->pw_name;
  const bool primary = pw->pw_gid == ::getegid();

  const HostFacts facts = read_host_facts(shared);
  ASSERT_TRUE(facts.file_group.has_value());
  EXPECT_EQ(facts.file_group->name, group_name);
  const std::vector<std::string>& users = facts.file_group->users;
  // Sorted order together with no two equal neighbours shows that no user is listed twice, for
  // instance once as a listed member and once through the primary group.
  EXPECT_TRUE(std::is_sorted(users.begin(), users.end()));
  EXPECT_EQ(std::adjacent_find(users.begin(), users.end()), users.end());
  // A process can run with a group that the user database does not tie to its user, so the name is
  // only demanded when the group is the primary one.
  if (primary) {
    EXPECT_NE(std::find(users.begin(), users.end(), user_name), users.end());
  }
  EXPECT_EQ(facts.file_mode, mode_t{0640});
  EXPECT_FALSE(read_host_facts(own).file_group.has_value());
}

// Covers missing options, port 0, a reversed range, a port above 65535, an unfinished range, and
// addresses that are not plain unicast IPv4. Standard output must stay empty, since that is where
// gen writes the configuration when no output file is given.
TEST(ConfGen, RefusesBadArguments) {
  const std::vector<std::string> kBad[] = {
      {"gen"},
      {"gen", "--ports", "9000-9001"},
      {"gen", "--ip", "127.0.0.1"},
      {"gen", "--ports"},
      {"gen", "--ports", "0-3", "--ip", "127.0.0.1"},
      {"gen", "--ports", "9001-9000", "--ip", "127.0.0.1"},
      {"gen", "--ports", "9000-65536", "--ip", "127.0.0.1"},
      {"gen", "--ports", "x", "--ip", "127.0.0.1"},
      {"gen", "--ports", "9000-", "--ip", "127.0.0.1"},
      {"gen", "--ports", "9000", "--ip", "localhost"},
      {"gen", "--ports", "9000", "--ip", ""},
      {"gen", "--ports", "9000", "--ip", "::1"},
      {"gen", "--ports", "9000", "--ip", "224.0.0.1"},
      {"gen", "--ports", "9000", "--ip", "127.0.0.1", "--bogus"},
      {"gen", "--ports", "9000", "--ip", "127.0.0.1", "-o", ""},
  };
  for (const auto& args : kBad) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE("relay-conf" + line);
    const CliRun r = run(args);
    EXPECT_EQ(r.status, kExitTrouble);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("relay-conf: "), std::string::npos);
  }
}

// The keys of a generated configuration, read back with the server's own reader.
std::vector<RelayConf> services_of(const std::string& text) {
  Config config;
  // A failed decode is recorded but does not stop the caller, so callers check the number of
  // services or use at(), which throws on an empty list.
  EXPECT_TRUE(decode_relay_conf(text, &config).ok());
  return config.Services;
}

TEST(ConfGen, WritesOneServicePerPortWithItsOwnStrongKey) {
  const CliRun r = run({"gen", "--ports", "20000-20009", "--ip", "127.000.0.1"});
  ASSERT_EQ(r.status, kExitClean) << r.err;
  const std::vector<RelayConf> services = services_of(r.out);
  ASSERT_EQ(services.size(), 10u);
  std::set<std::string> keys;
  // 43 characters of 6 bits carry 258 bits, the length of 32 bytes in base64url without padding.
  // regex_match must cover the whole key, so a longer key or a trailing "=" fails.
  const std::regex base64url("[A-Za-z0-9_-]{43}");
  for (size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(services[i].Port, static_cast<int64_t>(20000 + i));
    EXPECT_EQ(services[i].IP, "127.0.0.1");  // written in canonical form
    EXPECT_TRUE(std::regex_match(services[i].RelayKey, base64url)) << i;
    keys.insert(services[i].RelayKey);
  }
  // The set drops duplicates, so ten services with one repeated key would leave 9 here.
  EXPECT_EQ(keys.size(), services.size()) << "a key repeats";
  // A second run gives other keys.
  const CliRun again = run({"gen", "--ports", "20000", "--ip", "127.0.0.1"});
  ASSERT_EQ(again.status, kExitClean);
  EXPECT_FALSE(keys.contains(services_of(again.out).at(0).RelayKey));
}

TEST(ConfGen, OutputFileIsNewWithMode0600AndPassesTheCheck) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/gen.json";
  // The umask belongs to the whole process, so it is put back right after the run and before the
  // first ASSERT, which could otherwise leave the test early with the mask still 0.
  const mode_t old_mask = ::umask(0);  // even a permissive umask gives 0600
  const CliRun r = run({"gen", "--ports", "20000-20002", "--ip", "127.0.0.1", "-o", path});
  ::umask(old_mask);
  ASSERT_EQ(r.status, kExitClean) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "relay-conf: wrote 3 services to " + path + " (mode 0600)\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 removes the file type but keeps the setuid, setgid and sticky bits, so those
  // must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string written = slurp(path);
  ASSERT_EQ(services_of(written).size(), 3u);

  const CliRun checked = run({"check", path});
  EXPECT_EQ(checked.status, kExitClean) << checked.out;
  EXPECT_EQ(checked.out, path + ": 3 services, 0 problems, 0 warnings\n");
  for (const RelayConf& s : services_of(written)) {
    // Searching for the first 8 characters also catches a report that shows a shortened key.
    EXPECT_EQ(checked.out.find(s.RelayKey.substr(0, 8)), std::string::npos);
  }

  // An existing file is never overwritten.
  const CliRun refused = run({"gen", "--ports", "20005", "--ip", "127.0.0.1", "-o", path});
  EXPECT_EQ(refused.status, kExitTrouble);
  EXPECT_NE(refused.err.find("the file exists"), std::string::npos) << refused.err;
  // The refusal must come before the file is opened for truncation: its content, keys included, is
  // still what the first run wrote.
  EXPECT_EQ(slurp(path), written);
  const CliRun no_dir =
      run({"gen", "--ports", "20005", "--ip", "127.0.0.1", "-o", dir.path() + "/no/gen.json"});
  EXPECT_EQ(no_dir.status, kExitTrouble);
}

// Three consecutive UDP ports on 127.0.0.1 that nothing holds, or 0 when none are found.
uint16_t free_port_run(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t first = e2e::free_udp_port();
    // Keeps first + k within 16 bits. With count 3 the highest accepted start is 65532, giving
    // ports 65532 to 65534.
    if (first == 0 || first > 65535 - count) continue;
    bool all = true;
    for (int k = 1; k < count && all; ++k) {
      // The holder is a temporary that ends with this statement, so the port is probed and not
      // kept for the caller. The loop stops at the first port that cannot be held, and another
      // start is tried.
      all = e2e::PortHolder(static_cast<uint16_t>(first + k)).held();
    }
    if (all) return first;
  }
  return 0;
}

TEST(ConfGen, TheServerServesEveryGeneratedPort) {
  constexpr int kCount = 3;
  const uint16_t first = free_port_run(kCount);
  ASSERT_NE(first, 0) << "no run of free ports";
  e2e::TempDir dir;
  const std::string path = dir.path() + "/relay_conf.json";
  const std::string range = std::to_string(first) + "-" + std::to_string(first + kCount - 1);
  const CliRun r = run({"gen", "--ports", range, "--ip", "127.0.0.1", "-o", path});
  ASSERT_EQ(r.status, kExitClean) << r.err;
  std::vector<std::string> keys;
  // Services come in port order, so keys[0] belongs to the port in first, which the authentication
  // below relies on.
  for (const RelayConf& s : services_of(slurp(path))) keys.push_back(s.RelayKey);

  e2e::ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  e2e::UdpNode node;
  for (int k = 0; k < kCount; ++k) {
    const auto port = static_cast<uint16_t>(first + k);
    // A datagram sent before the server has bound the port would be lost, so each port is waited
    // for first. The address is converted because INADDR_LOOPBACK is in host byte order.
    ASSERT_TRUE(e2e::wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), port, e2e::kMustHappen))
        << server.out() << server.err();
    // The marker byte alone: a control datagram that changes nothing, answered with result 1.
    EXPECT_TRUE(e2e::expect_answer(port, node, std::string(1, e2e::kMarker),
                                   e2e::kAuthParseFailed));
  }
  // A generated key admits a node to its own service.
  EXPECT_TRUE(e2e::expect_answer(first, node, e2e::auth_request(keys[0], "a", "r"),
                                 e2e::kAuthSuccess));
  server.stop();
  EXPECT_TRUE(server.clean_output(keys));
}

}  // namespace
}  // namespace relay_conf
