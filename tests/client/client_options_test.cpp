/*
 * Checks how relay-client reads its command line by calling the parsing functions directly and
 * comparing what they return. Most tests walk a table: a string is cut into arguments by split(),
 * parsed into a fresh object, and the result or the error text is compared with the row. Accepted
 * command lines are compared as one line made by summary(), refused ones by a part of their
 * message. The last test takes its cases from the help text itself, so that text and parser cannot
 * drift apart unnoticed.
 */
#include "client_options.hpp"
#include "client_options_testing.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace relay_client {
namespace {

using std::chrono::milliseconds;

// Cuts a line at each single space, so no argument in the tables can hold a space itself. An empty
// line gives no arguments at all, which is how the "" row tests a bare start; two spaces in a row
// would give an empty argument between them. The pieces are views into the caller's text, which
// must outlive them; the callers here pass string literals.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last word would be added forever.
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// For arguments built at run time: the views passed on point into the strings of args, which the
// caller keeps alive during the call.
Error parse(const std::vector<std::string>& args, ClientOptions* out) {
  return parse_options(std::vector<std::string_view>(args.begin(), args.end()), out);
}

// What a parse gives, in one comparable line.
std::string summary(const ClientOptions& o) {
  // Flags print as 0 or 1, the type as its number and durations as milliseconds, so "--keepalive
  // 1.5" reads keepalive=1500. The deliver part appears only when an address is set. help and
  // version are not in the line, so comparing two summaries says nothing about them.
  std::ostringstream s;
  s << "server=" << o.server.text() << " id=" << o.id << " room=" << o.room
    << " type=" << o.type << " key_file=" << o.key_file
    << " mode="
    << (o.mode == Mode::kStdio    ? "stdio"
        : o.mode == Mode::kBridge ? "bridge"
        : o.mode == Mode::kProbe  ? "probe"
                                  : "none")
    << " raw=" << o.raw << " bridge=" << o.bridge_port
    << (o.deliver ? " deliver=" + o.deliver->text() : "") << " keepalive=" << o.keepalive.count() << " reauth=" << o.reauth.count()
    << " timeout=" << o.timeout.count() << " retries=" << o.retries;
  return s.str();
}

// Each expected line spells out the whole result, not just the options given, so a changed default
// or an option that disturbs another field fails here too. The first row shows the defaults: type
// 1, keepalive 2000, reauth 120000, timeout 1000, retries 5.
TEST(ClientOptions, AcceptedCommandLines) {
  struct Case {
    std::string_view args;
    std::string_view expected;
  };
  const Case cases[] = {
      {"--id a --room r --stdio",
       "server=127.0.0.1:9000 id=a room=r type=1 key_file= mode=stdio raw=0 bridge=0 "
       "keepalive=2000 reauth=120000 timeout=1000 retries=5"},
      {"--stdio --raw --id=a --room= --type consumer --server 10.1.2.3:65535",
       "server=10.1.2.3:65535 id=a room= type=2 key_file= mode=stdio raw=1 bridge=0 "
       "keepalive=2000 reauth=120000 timeout=1000 retries=5"},
      {"--id a --room r --bridge 7000 --type 2 --key-file /k --keepalive 0 --timeout 0.25 "
       "--retries 0 --reauth 0",
       "server=127.0.0.1:9000 id=a room=r type=2 key_file=/k mode=bridge raw=0 bridge=7000 "
       "keepalive=0 reauth=0 timeout=250 retries=0"},
      // Port 0 lets the system choose the bridge port; later options win over earlier ones.
      {"--id a --id b --room r --bridge=0 --type producer --keepalive 1.5 --retries 100 "
       "--reauth=90.5",
       "server=127.0.0.1:9000 id=b room=r type=1 key_file= mode=bridge raw=0 bridge=0 "
       "keepalive=1500 reauth=90500 timeout=1000 retries=100"},
      {"--id a --room r --bridge 7000 --deliver 127.0.0.2:5000",
       "server=127.0.0.1:9000 id=a room=r type=1 key_file= mode=bridge raw=0 bridge=7000 "
       "deliver=127.0.0.2:5000 keepalive=2000 reauth=120000 timeout=1000 retries=5"},
      // A probe needs no ID, room or key.
      {"--probe --server 10.0.0.1:9001 --timeout 0.2 --retries 0",
       "server=10.0.0.1:9001 id= room= type=1 key_file= mode=probe raw=0 bridge=0 "
       "keepalive=2000 reauth=120000 timeout=200 retries=0"},
      // A value that looks like an option is still the value of the option before it.
      {"--id --room --room --stdio --stdio",
       "server=127.0.0.1:9000 id=--room room=--stdio type=1 key_file= mode=stdio raw=0 "
       "bridge=0 keepalive=2000 reauth=120000 timeout=1000 retries=5"},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    const Error err = parse_options(split(c.args), &o);
    // A refusal ends the whole test, as there is no result worth comparing; a wrong summary is
    // only recorded, and the remaining rows still run.
    ASSERT_TRUE(err.ok()) << c.args << ": " << err.text();
    EXPECT_EQ(summary(o), c.expected) << c.args;
  }
}

// Help and version are granted even when the rest would be refused: "--id a --help --bridge 1" has
// no room, and "--stdio --bridge 1 --version" names two modes that exclude each other. Only
// success and the flag are checked; what the other fields hold is left open.
TEST(ClientOptions, HelpAndVersionNeedNothingElse) {
  for (const std::string_view args : {"--help", "-h", "--id a --help --bridge 1"}) {
    ClientOptions o;
    ASSERT_TRUE(parse_options(split(args), &o).ok()) << args;
    EXPECT_TRUE(o.help) << args;
  }
  for (const std::string_view args : {"--version", "--stdio --bridge 1 --version"}) {
    ClientOptions o;
    ASSERT_TRUE(parse_options(split(args), &o).ok()) << args;
    EXPECT_TRUE(o.version) << args;
  }
}

// Rows name a telling part of the message rather than all of it, so the wording around that part
// may change freely. Several rows may share one command line's shape to pin different parts of the
// same message.
TEST(ClientOptions, RefusedCommandLinesSayWhatIsWrong) {
  struct Case {
    std::string_view args;
    std::string_view message_part;
  };
  // Number rows sit just past the limit: 65536 for a port, 86401 for seconds, and 101 for retries
  // where the accepted table has 100. In the UTF-8 rows, \xC3 opens a two-byte sequence that never
  // gets its second byte, and \xFF occurs nowhere in UTF-8.
  const Case cases[] = {
      {"", "no mode given; add --stdio"},
      {"--id a --room r", "no mode given"},
      {"--room r --stdio", "--id is missing"},
      {"--id a --stdio", "--room is missing"},
      {"--id a --room r --stdio --bridge 1", "--stdio and --bridge exclude each other"},
      {"--id a --room r --bridge 1 --raw", "--raw applies to --stdio only"},
      {"--id a --room r --stdio --key s3cret", "--key is not accepted"},
      {"--id a --room r --stdio --key=s3cret", "put it in the environment variable RELAY_KEY"},
      {"--id a --room r --stdio --verbose", "unknown option --verbose"},
      {"--id a --room r --stdio extra", "unexpected argument \"extra\""},
      {"--id a --room r --stdio --id", "--id needs a value"},
      {"--id a --room r --stdio=yes", "--stdio takes no value"},
      {"--id a --room r --stdio --type 3", "--type: \"3\" is not a node type"},
      {"--id a --room r --stdio --type Producer", "give 1 (or producer) or 2 (or consumer)"},
      {"--id a --room r --bridge 65536", "--bridge: \"65536\" is not a UDP port"},
      {"--id a --room r --bridge -1", "--bridge: \"-1\" is not a UDP port"},
      {"--id a --room r --stdio --server localhost:9000", "host names are not looked up"},
      {"--id a --room r --stdio --server 127.0.0.1:0", "no valid port after the colon"},
      {"--id a --room r --stdio --keepalive soon", "--keepalive: \"soon\" is not a number"},
      {"--id a --room r --stdio --keepalive 86401", "more than the 86400 seconds allowed"},
      {"--id a --room r --stdio --timeout 0", "must be longer than 0 seconds"},
      {"--id a --room r --stdio --reauth 1m", "--reauth: \"1m\" is not a number of seconds"},
      {"--id a --room r --stdio --retries 101", "--retries: \"101\" is not a count"},
      {"--id a --room r --stdio --retries -1", "--retries: \"-1\" is not a count"},
      {"--id a --room r --stdio --key-file=", "--key-file needs a path"},
      {"--id \xC3 --room r --stdio", "--id: the value is not valid UTF-8"},
      {"--id a --room \xFF --stdio", "--room: the value is not valid UTF-8"},
      {"--id a --room r --bridge 1 --deliver 10.0.0.1:5000", "--deliver: \"10.0.0.1:5000\" is not on this machine"},
      {"--id a --room r --bridge 1 --deliver localhost:5000", "--deliver: \"localhost:5000\" is not an IPv4 address"},
      {"--id a --room r --bridge 1 --deliver 127.0.0.1:0", "--deliver: \"127.0.0.1:0\" has no valid port"},
      {"--id a --room r --stdio --deliver 127.0.0.1:5000", "--deliver applies to --bridge only"},
      {"--id a --room r --bridge 5000 --deliver 127.0.0.1:5000",
       "--deliver 127.0.0.1:5000 is the bridge's own address"},
      {"--probe --stdio", "--probe only asks whether the relay answers"},
      {"--probe --bridge 0", "leave out --stdio, --bridge, --raw and --rate"},
      {"--probe --rate 10", "leave out --stdio, --bridge, --raw and --rate"},
      {"--id a --room r --bridge 1 --rate 10", "--rate applies to --stdio only"},
      {"--id a --room r --stdio --rate 1G", "--rate: \"1G\" is not a rate"},
      {"--probe --id a", "--probe needs no --id, --room or key"},
      {"--probe --room r", "--probe needs no --id, --room or key"},
      {"--probe --key-file /k", "an auth request with the key would take the service over"},
      {"--version=1", "--version takes no value"},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    const Error err = parse_options(split(c.args), &o);
    ASSERT_FALSE(err.ok()) << "accepted: " << c.args;
    EXPECT_NE(err.text().find(c.message_part), std::string::npos)
        << c.args << "\n  said: " << err.text() << "\n  expected a part: " << c.message_part;
  }
}

// Searches the entire message for the key. The table of refusals looks only for an expected part,
// so it would still pass if the message also quoted the key.
TEST(ClientOptions, ARefusedKeyOptionDoesNotRepeatTheKey) {
  ClientOptions o;
  const Error err = parse_options(split("--id a --room r --stdio --key=s3cret"), &o);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
}

TEST(ClientOptions, ServerAddresses) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // empty: refused
  };
  // An accepted address is compared after text() has written it back, which shows the numbers that
  // were read: "010" must come back as 10, where an octal reading would give 8, and port "09000"
  // as 9000.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"010.001.0.9:80", "10.1.0.9:80"},  // decimal, leading zeros and all
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {":9000", ""},
      {"127.0.0:9000", ""},
      {"127.0.0.1.5:9000", ""},
      {"127..0.1:9000", ""},
      {"256.0.0.1:9000", ""},
      // The server's reading of dotted text (a configuration's "ip"): any leading zeros.
      {"1.2.3.0004:9000", "1.2.3.4:9000"},
      {"0127.0.0.1:09000", "127.0.0.1:9000"},
      {" 1.2.3.4:9000", ""},
      {"1.2.3.4:+9000", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:9000:1", ""},
      {"[::1]:9000", ""},
  };
  for (const Case& c : cases) {
    NodeAddr addr;
    const Error err = parse_server_address(c.text, &addr);
    if (c.expected.empty()) {
      EXPECT_FALSE(err.ok()) << "accepted \"" << c.text << "\" as " << addr.text();
    } else {
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
      EXPECT_EQ(addr.text(), c.expected);
    }
  }
}

// The limit passed in is one minute and is itself allowed: "60" gives 60000, "61" is refused. At
// most three decimals fit a millisecond, so "2.001" gives 2001 while "1.2345" is refused rather
// than rounded. A digit is required on both sides of the point.
TEST(ClientOptions, Seconds) {
  struct Case {
    std::string_view text;
    int64_t expected_ms;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},    {"20", 20000}, {"0.5", 500}, {"1.25", 1250}, {"2.001", 2001},
      {"60", 60000}, {"61", -1},  {"", -1},     {".5", -1},     {"1.", -1},
      {"1.2345", -1}, {"-1", -1}, {"1e3", -1},  {"1,5", -1},    {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a parser that reports success without storing a result
    // fails even for "0".
    milliseconds ms{-7};
    const Error err = parse_seconds("--t", c.text, std::chrono::minutes(1), &ms);
    if (c.expected_ms < 0) {
      EXPECT_FALSE(err.ok()) << "accepted \"" << c.text << "\" as " << ms.count() << " ms";
    } else {
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
      EXPECT_EQ(ms.count(), c.expected_ms) << c.text;
    }
  }
}

// The suffix decides both the factor and the unit. A bare number does not count bytes, while B, k
// or M does, with factors of 1000: "64k" is 64000 bytes, not 65536. The bytes column of a refused
// row is never compared.
TEST(ClientOptions, Rates) {
  struct Case {
    std::string_view text;
    double per_second;  // -1: refused
    bool bytes;
  };
  const Case cases[] = {
      {"0", 0, false},        {"2000", 2000, false}, {"500B", 500, true},
      {"64k", 64000, true},   {"64kB", 64000, true}, {"64K", 64000, true},
      {"1M", 1e6, true},      {"2MB", 2e6, true},    {"", -1, false},
      {"k", -1, false},       {"1.5M", -1, false},   {"-5", -1, false},
      {"10 k", -1, false},    {"1Mb", -1, false},    {"1G", -1, false},
  };
  for (const Case& c : cases) {
    Rate r;
    const Error err = parse_rate(c.text, &r);
    if (c.per_second < 0) {
      EXPECT_FALSE(err.ok()) << "accepted \"" << c.text << "\"";
    } else {
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
      // Exact comparison is fine here, as the expected rates are whole numbers that a double holds
      // exactly.
      EXPECT_EQ(r.per_second, c.per_second) << c.text;
      EXPECT_EQ(r.bytes, c.bytes) << c.text;
    }
  }
}

// --help is built from the option table: every option it shows is accepted, every accepted
// option is shown, and each default it names is the one the parser applies.
TEST(ClientOptions, HelpShowsWhatTheParserAccepts) {
  const std::string help = usage_text();
  const std::vector<std::string_view> accepted = option_names();
  // A complete, accepted command line, so an error seen after adding one more option comes from
  // that option.
  const std::vector<std::string> base = {"--id", "a", "--room", "r", "--stdio"};

  std::set<std::string> shown;
  // Matches the first line of an option's entry: two spaces, perhaps "-h, ", the long name,
  // perhaps a placeholder in capitals, then the description. Group 1 is the short form, 2 the
  // name, 3 the placeholder; other lines are skipped.
  const std::regex option_line("^  (-h, )?(--[a-z-]+)( [A-Z:]+)?( +)(.*)$");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, option_line)) continue;
    const std::string name = m[2].str();
    shown.insert(name);
    // The short form counts as a name of its own, since the size comparison below sets it against
    // option_names().
    if (m[1].matched) shown.insert("-h");
    // Shown with a value: the parser wants one; shown alone: it takes none.
    std::vector<std::string> args = base;
    // The name goes last, so an option that takes a value finds none after it and must say so.
    args.push_back(name);
    ClientOptions o;
    const Error err = parse(args, &o);
    if (m[3].matched) {
      EXPECT_NE(err.text().find(name + " needs a value"), std::string::npos) << name;
    } else {
      // Other errors are allowed: --probe, for one, is known but clashes with the --stdio in base.
      EXPECT_EQ(err.text().find("unknown option"), std::string::npos) << name << ": " << err.text();
    }
  }
  for (const std::string_view name : accepted) {
    EXPECT_TRUE(shown.contains(std::string(name))) << name << " is accepted but not shown";
  }
  // The loop above found each accepted name among those shown; equal sizes then rule out a shown
  // name that is not accepted.
  EXPECT_EQ(shown.size(), accepted.size()) << help;

  // Each "(default X" given back to its option changes nothing.
  const std::regex with_default("\n  (--[a-z-]+) [A-Z:]+ +((?!\n  -)[^])*?\\(default\\s+([0-9.:]+)");
  ClientOptions defaults;
  ASSERT_TRUE(parse(base, &defaults).ok());
  int checked = 0;
  // Group 1 is the option and group 3 its default. The text between may span lines, but the
  // lookahead stops it before the next option's line, so an option without a default is not paired
  // with the default of a later one. The iterator reads from help, which must stay unchanged
  // meanwhile.
  for (std::sregex_iterator it(help.begin(), help.end(), with_default), end; it != end; ++it) {
    std::vector<std::string> args = base;
    args.push_back((*it)[1].str());
    args.push_back((*it)[3].str());
    ClientOptions o;
    ASSERT_TRUE(parse(args, &o).ok()) << (*it)[0].str();
    EXPECT_EQ(summary(o), summary(defaults)) << (*it)[0].str();
    ++checked;
  }
  // Without this count, a change in the help's layout that stopped the pattern from matching would
  // leave the loop empty and the test passing.
  EXPECT_EQ(checked, 5) << "the defaults of --server, --timeout, --retries, --keepalive and "
                           "--reauth stand in --help";
}

}  // namespace
}  // namespace relay_client
