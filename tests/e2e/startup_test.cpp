// Start-up as seen from outside: the argument echo, the loading of the configuration file, the
// listing of the services on standard output and the exit status.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

// Runs the server as a child process with chosen arguments and configuration text, then compares
// its standard output, log lines and exit status with exact expected values. A test puts its
// configuration into a temporary directory and starts a ServerProcess on it. It then waits either
// for the exit, or for the socket to be bound and the listing to arrive. Three tables feed the
// parameterized tests: loads that fail, loads that yield no service and loads that yield one.
// Waiting comes before comparing, because output is compared whole and a child still writing would
// give a partial text.
const std::string kStart = "relay server start...";
const std::string kStop = "relay server stop...";
const std::string kLoadFailed = "read relay conf failed , exit relay server";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// No path: only the program name, or not even that (an empty argument vector must not crash).
TEST(StartUp, WithoutArgumentAsksForThePathAndExits) {
  for (bool empty_argv : {false, true}) {
    SCOPED_TRACE(empty_argv ? "empty argument vector" : "program name only");
    ChildOptions options;
    options.empty_argv = empty_argv;
    ServerProcess server({}, options);
    ASSERT_TRUE(server.spawned());
    // An empty optional means the child had not ended when the wait gave up. The assertion below
    // must come first, because the later failure message dereferences the value.
    const std::optional<int> status = server.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);
    // Neither an argument echo nor the "Services:" heading may appear when there is no path.
    EXPECT_EQ(server.out(), "");
    EXPECT_TRUE(bodies_match(server.log_bodies(),
                             {kStart, "please input relay_conf.json complete path"}));
    EXPECT_TRUE(server.clean_output({}));
  }
}

// The second argument "x" names no configuration. It is echoed as "Arg 2", but the exact log
// further down holds no load failure for it, which shows that it was not opened.
TEST(StartUp, EchoesEveryArgumentAndUsesOnlyTheFirst) {
  TempDir dir;
  const uint16_t port = free_udp_port();
  const std::string conf = dir.write("relay_conf.json", config_json({{"127.0.0.1", port}}));
  ServerProcess server({conf, "x"});
  ASSERT_TRUE(server.spawned());
  // The address is given in network byte order and the port in host order.
  ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK), port, kMustHappen))
      << server.err();
  const std::string listing = "127.0.0.1 " + std::to_string(port);
  // The listing line is the last one expected on standard output. Once it has arrived, the whole
  // text can be compared without catching it half written.
  ASSERT_TRUE(server.wait_for_stdout_line(listing)) << server.out();
  EXPECT_EQ(server.out(), "Arg 1: " + conf + "\nArg 2: x\nServices:\n" + listing + "\n");
  // The worker logs from its own thread, so a bound socket does not yet mean that this line is
  // there. The exact comparison of the log needs it first.
  ASSERT_TRUE(server.wait_for_log("enter  0 relay core process")) << server.err();
  EXPECT_TRUE(bodies_match(server.log_bodies(), {kStart, "enter  0 relay core process"}));
  // A wait of 0 ms looks at the present state without delaying the test; no value means the child
  // is still running.
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value()) << "a serving worker keeps it running";
  server.stop();
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// How the first argument names something that cannot be loaded.
enum class PathKind { kFile, kMissing, kDirectory, kEmptyArgument };

struct LoadFailureCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  PathKind kind;
  std::string content;  // for kFile; nothing binds, so fixed ports do
  std::string want;     // the failure's whole log line; "$PATH" stands for the path
};

// GoogleTest finds this overload through the namespace of the type and uses it to print a
// parameter. Without it, a failing row would be shown as the raw bytes of the struct.
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

// One row per way the loader's failure reaches the log: the file layer's errors, a syntax fault
// (behind a complete configuration, so the whole input is read first), and type mismatches.
// Every other rule of reading is pinned by the unit tables of the JSON reader and the
// configuration; these rows prove the wiring and the exact line.
const LoadFailureCase kLoadFailures[] = {
    {"empty_argument", PathKind::kEmptyArgument, "",
     "Error reading file: open : No such file or directory"},
    {"missing_file", PathKind::kMissing, "",
     "Error reading file: open $PATH: No such file or directory"},
    {"directory", PathKind::kDirectory, "", "Error reading file: read $PATH: Is a directory"},
    {"empty_file", PathKind::kFile, "",
     "Error parsing JSON: unexpected end of input at offset 0: expected a value"},
    {"byte_order_mark", PathKind::kFile, "\xEF\xBB\xBF{}",
     "Error parsing JSON: invalid character '\\xef' at offset 0: expected a value (object, array, "
     "string, number, true, false or null)"},
    {"second_object", PathKind::kFile,
     R"({"services":[{"port":9000,"ip":"127.0.0.1","key":"s3cr3t-KEY"}]}{})",
     "Error parsing JSON: invalid character '{' at offset 64: expected end of input after the "
     "top-level value"},
    {"top_level_array", PathKind::kFile,
     R"([{"port":9000,"ip":"127.0.0.1","key":"s3cr3t-KEY"}])",
     "Error parsing JSON: type mismatch at (top level): found array, expected object"},
    {"port_as_digit_string", PathKind::kFile,
     R"({"services":[{"port":"9000","ip":"127.0.0.1","key":"s3cr3t-KEY"}]})",
     "Error parsing JSON: type mismatch at services[0].port: found string, expected int64"},
    {"key_as_number", PathKind::kFile, R"({"services":[{"port":9000,"ip":"127.0.0.1","key":7}]})",
     "Error parsing JSON: type mismatch at services[0].key: found number, expected string"},
};

// An empty fixture: it ties the table's row type to the test, and the temporary directory is made
// in the test body instead.
class LoadFailure : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadFailure, LogsTheErrorAndExitsWithoutListing) {
  const LoadFailureCase& c = GetParam();
  TempDir dir;
  std::string path;
  // Turns the kind of row into the one argument given to the server. The content field plays a
  // part for kFile alone.
  switch (c.kind) {
    case PathKind::kFile:
      path = dir.write("relay_conf.json", c.content);
      break;
    case PathKind::kMissing:
      // The directory exists and the file is not created, so the open fails on the last path
      // component.
      path = dir.path() + "/no-such-relay_conf.json";
      break;
    case PathKind::kDirectory:
      // Opening a directory for reading succeeds on Linux and the read then fails, which is why
      // this row's wanted line says "read" where the missing file's says "open".
      path = dir.path();
      break;
    case PathKind::kEmptyArgument:
      // The argument is present but empty. That differs from a missing argument: the server echoes
      // "Arg 1: " with nothing behind it and tries to open the empty path.
      path = "";
      break;
  }
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  const std::optional<int> status = server.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << server.err();
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);
  // The output ends after the echo. The "Services:" heading is absent because loading fails before
  // the listing starts.
  EXPECT_EQ(server.out(), "Arg 1: " + path + "\n");

  const std::vector<std::string> bodies = server.log_bodies();
  // The middle line differs from row to row, so kAnyLine keeps its place here and the exact text
  // is checked next. This has to be an assertion, since bodies[1] is read afterwards.
  ASSERT_TRUE(bodies_match(bodies, {kStart, kAnyLine, kLoadFailed}));
  // The directory's name is known only at run time, hence the placeholder. Offsets in the wanted
  // texts count bytes from 0: in the second_object row the first object takes 64 bytes, 0 to 63,
  // so the extra brace is reported at offset 64.
  EXPECT_EQ(bodies[1], replace_all(c.want, "$PATH", path));
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

// The generator gives names such as
// Config/LoadFailure.LogsTheErrorAndExitsWithoutListing/missing_file, so one row can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Config, LoadFailure, ::testing::ValuesIn(kLoadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration that loads without error and still leaves the list of services empty.
struct NoServiceCase {
  const char* name;
  std::string content;
};

void PrintTo(const NoServiceCase& c, std::ostream* os) { *os << c.name; }

const NoServiceCase kNoServices[] = {
    {"empty_object", "{}"},
    {"null", "null"},
    {"null_with_white_space", " \t\r\nnull\n "},
    {"empty_list", R"({"services":[]})"},
    {"null_list", R"({"services":null})"},
    {"other_members_only", R"({"relay":{"port":1},"list":[1,2,{"a":null}]})"},
    {"later_null_empties_the_list",
     R"({"services":[{"port":1,"ip":"127.0.0.1","key":"s3cr3t-KEY"}],"SERVICES":null})"},
};

class NoServices : public ::testing::TestWithParam<NoServiceCase> {};

// Differs from a failed load in two ways: the "Services:" heading is printed with no lines under
// it, and the log goes from the start line straight to the stop line. The exit status is 0 in both
// cases.
TEST_P(NoServices, ListsNothingAndStopsAtOnce) {
  TempDir dir;
  const std::string path = dir.write("relay_conf.json", GetParam().content);
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  const std::optional<int> status = server.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << server.err();
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(*status);
  EXPECT_EQ(server.out(), "Arg 1: " + path + "\nServices:\n");
  EXPECT_TRUE(bodies_match(server.log_bodies(), {kStart, kStop}));
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

INSTANTIATE_TEST_SUITE_P(Config, NoServices, ::testing::ValuesIn(kNoServices),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps the address text and the bound address apart, because the listing repeats the text as
// configured while the socket may be bound elsewhere. For "localhost" the line reads "localhost"
// and the port, yet the socket is bound to all addresses.
struct ListingCase {
  const char* name;
  std::string content;              // "$P" and "$Q" stand for two free ports
  std::vector<std::string> listed;  // the listing lines, in order
  in_addr_t bound_ip;               // where the service at $P must be bound (network order)
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

const ListingCase kListings[] = {
    {"keys_in_capitals_and_unknown_members",
     R"({"SERVICES":[{"PORT":$P,"IP":"127.0.0.1","KEY":"s3cr3t-KEY","extra":[1,{"x":null}]}],)"
     R"("comment":"relay"})",
     {"127.0.0.1 $P"},
     htonl(INADDR_LOOPBACK)},
    {"keys_in_mixed_case", R"({"Services":[{"Port":$P,"Ip":"127.0.0.1","kEy":"s3cr3t-KEY"}]})",
     {"127.0.0.1 $P"},
     htonl(INADDR_LOOPBACK)},
    {"service_without_key", R"({"services":[{"port":$P,"ip":"127.0.0.1"}]})",
     {"127.0.0.1 $P"},
     htonl(INADDR_LOOPBACK)},
    {"empty_address_text_binds_all_addresses",
     R"({"services":[{"port":$P,"ip":"","key":"s3cr3t-KEY"}]})",
     {" $P"},
     htonl(INADDR_ANY)},
    {"address_text_as_loaded", R"({"services":[{"port":$P,"ip":"127.000.000.001"}]})",
     {"127.000.000.001 $P"},
     htonl(INADDR_LOOPBACK)},
    {"ipv4_mapped_address", R"({"services":[{"port":$P,"ip":"::ffff:127.0.0.1"}]})",
     {"::ffff:127.0.0.1 $P"},
     htonl(INADDR_LOOPBACK)},
    {"host_name_binds_all_addresses", R"({"services":[{"port":$P,"ip":"localhost"}]})",
     {"localhost $P"},
     htonl(INADDR_ANY)},
    {"ipv6_address_binds_all_addresses", R"({"services":[{"port":$P,"ip":"::1"}]})",
     {"::1 $P"},
     htonl(INADDR_ANY)},
    {"address_with_port_binds_all_addresses",
     R"({"services":[{"port":$P,"ip":"127.0.0.1:9"}]})",
     {"127.0.0.1:9 $P"},
     htonl(INADDR_ANY)},
    {"address_with_leading_blank_binds_all_addresses",
     R"({"services":[{"port":$P,"ip":" 127.0.0.1"}]})",
     {" 127.0.0.1 $P"},
     htonl(INADDR_ANY)},
    {"three_part_address_binds_all_addresses", R"({"services":[{"port":$P,"ip":"1.2.3"}]})",
     {"1.2.3 $P"},
     htonl(INADDR_ANY)},
    {"multicast_address_binds_all_addresses", R"({"services":[{"port":$P,"ip":"239.1.2.3"}]})",
     {"239.1.2.3 $P"},
     htonl(INADDR_ANY)},
    {"later_member_replaces_earlier",
     R"({"services":[{"port":$Q,"ip":"127.0.0.1","key":"s3cr3t-KEY","PORT":$P}]})",
     {"127.0.0.1 $P"},
     htonl(INADDR_LOOPBACK)},
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, ListsTheServiceAndServesIt) {
  const ListingCase& c = GetParam();
  TempDir dir;
  // A port free on 127.0.0.1 can still be taken on another address by a test that runs at the
  // same time, which a bind to every address meets: then the case runs again on fresh ports.
  std::string p, path;
  std::unique_ptr<ServerProcess> started;
  for (int attempt = 0; attempt < 5; ++attempt) {
    p = std::to_string(free_udp_port());
    const std::string q = std::to_string(free_udp_port());
    path = dir.write("relay_conf.json", replace_all(replace_all(c.content, "$P", p), "$Q", q));
    started = std::make_unique<ServerProcess>(std::vector<std::string>{path});
    ASSERT_TRUE(started->spawned());
    if (wait_udp_bound(started->pid(), c.bound_ip, static_cast<uint16_t>(std::stoi(p)),
                       kMustHappen) ||
        started->err().find(": bind: Address already in use") == std::string::npos) {
      break;
    }
  }
  ServerProcess& server = *started;
  ASSERT_TRUE(wait_udp_bound(server.pid(), c.bound_ip, static_cast<uint16_t>(std::stoi(p)),
                             kMustHappen))
      << server.err();
  std::string expected = "Arg 1: " + path + "\nServices:\n";
  for (const std::string& line : c.listed) expected += replace_all(line, "$P", p) + "\n";
  ASSERT_TRUE(server.wait_for_stdout_line(replace_all(c.listed.back(), "$P", p))) << server.out();
  EXPECT_EQ(server.out(), expected);
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value());
  server.stop();
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

INSTANTIATE_TEST_SUITE_P(Config, Listing, ::testing::ValuesIn(kListings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, ThreeServicesAreListedInFileOrderAndAllServe) {
  TempDir dir;
  const std::vector<ServiceConf> services = {
      {"127.0.0.1", free_udp_port()},
      {"127.0.0.1", free_udp_port()},
      {"127.0.0.1", free_udp_port()}};
  const std::string path = dir.write("relay_conf.json", config_json(services));
  ServerProcess server({path});
  ASSERT_TRUE(server.spawned());
  // The workers bind independently, so each port is awaited by itself before the output is
  // examined.
  for (const ServiceConf& s : services) {
    ASSERT_TRUE(wait_udp_bound(server.pid(), htonl(INADDR_LOOPBACK),
                               static_cast<uint16_t>(s.port), kMustHappen))
        << "port " << s.port << "\n" << server.err();
  }
  std::string expected = "Arg 1: " + path + "\nServices:\n";
  for (const ServiceConf& s : services) expected += "127.0.0.1 " + std::to_string(s.port) + "\n";
  // Lines are expected in file order, so the arrival of the third implies that the first two are
  // already there.
  ASSERT_TRUE(server.wait_for_stdout_line("127.0.0.1 " + std::to_string(services[2].port)));
  EXPECT_EQ(server.out(), expected);

  // The workers start side by side, so their lines may come in any order after the first.
  for (const char* line : {"enter  0 relay core process", "enter  1 relay core process",
                           "enter  2 relay core process"}) {
    // All three lines must be in before the log is copied below; a copy taken earlier could lack a
    // slow worker's line.
    EXPECT_TRUE(server.wait_for_log(line)) << line << "\n" << server.err();
  }
  std::vector<std::string> bodies = server.log_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.front(), kStart);
  // Sorting leaves the start line in place and puts the workers' lines in index order, as they
  // differ in one digit. The check for an empty log above is needed for begin() + 1 to be valid.
  std::sort(bodies.begin() + 1, bodies.end());
  EXPECT_TRUE(bodies_match(bodies, {kStart, "enter  0 relay core process",
                                    "enter  1 relay core process", "enter  2 relay core process"}));

  // Each service answers on its own port, with its own state.
  for (const ServiceConf& s : services) {
    UdpNode node;
    // The same request goes to each port from a new node, and success is expected each time.
    EXPECT_TRUE(expect_answer(static_cast<uint16_t>(s.port), node,
                              auth_request(kServiceKey, "n", "r"), kAuthSuccess));
  }
  EXPECT_FALSE(server.wait_for_exit(0ms).has_value());
  server.stop();
  EXPECT_TRUE(server.clean_output({std::string(kServiceKey)}));
}

}  // namespace
}  // namespace e2e
