// relay-conf check: each mistake gives its line, position and severity, and nothing else; no
// key, nor any part of one, appears in what the check prints.
#include "conf_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "conf_report.hpp"
#include "suggest.hpp"

namespace relay_conf {
namespace {

// Keys that the cases place with $K, $L (both 16 bytes or more) and $S (short). Their
// characters are chosen so that no four of them in a row occur in any message.
const std::string kKeyK = "Xq7Zw9Vb3Jm8Rt2Y";
// A second key of full length, so that a file with two services can be free of the finding about a
// shared key.
const std::string kKeyL = "Hp4Lk6Wd8Fs2Gn5C";
// Five bytes, under the 16 below which the check warns. It is still long enough for the search for
// leaked parts, which takes four characters at a time and so tries two pieces of it.
const std::string kKeyS = "Qz7Jx";

// Puts the real keys, with their JSON quotes, in place of the markers. Expected columns count the
// expanded text: a marker of 2 characters becomes 18, so in a one-line service whose key value
// starts at column 56 the value ends at 73 and the member after the comma and blank stands at 76.
std::string expand(std::string text) {
  // The quotes belong to the replacement, so a case writes the marker bare where a JSON value
  // goes. The unquoted_key case needs a key without quotes and therefore joins kKeyK into its text
  // directly.
  const std::pair<std::string, std::string> subs[] = {
      {"$K", "\"" + kKeyK + "\""}, {"$L", "\"" + kKeyL + "\""}, {"$S", "\"" + kKeyS + "\""}};
  for (const auto& [from, to] : subs) {
    // The search resumes at the place just replaced, not behind it. That ends only because no key
    // contains a dollar sign; a key holding its own marker would be expanded for ever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The machine the cases are checked for: 127.0.0.0/8 and 10.1.2.3 are its addresses, ports
// below 1024 need a capability it lacks, the ephemeral range is 32768-60999.
HostFacts test_host(mode_t mode = 0600, bool privileged = false,
                    std::optional<FileGroup> group = std::nullopt,
                    std::optional<std::vector<std::string>> firewall = std::nullopt,
                    std::pair<int, int> kernel = {6, 6}) {
  // Starts from an empty set of facts and fills in each one, so a case depends on nothing of the
  // machine that runs the test. Two runs on different hosts give the same findings.
  HostFacts h;
  // The first port of the range counts as inside it: the case with port 32768 expects the warning,
  // and the one with 61000, just past the end, expects none.
  h.ephemeral = std::make_pair(int64_t{32768}, int64_t{60999});
  // The lowest port that needs no capability, so 1023 is the highest one that is reported as
  // privileged.
  h.unprivileged_port_start = 1024;
  h.can_bind_privileged = privileged;
  h.is_local = [](uint32_t ip_be) -> std::optional<bool> {
    const uint32_t ip = ntohl(ip_be);
    return (ip >> 24) == 127 || ip == 0x0A010203;
  };
  // Mode 0600 is the default because it raises no finding, so cases about other matters need not
  // mention the file's mode.
  h.file_mode = mode;
  // No group given means that its users are unknown, which is not the same as a group with no
  // users: at mode 0640 the first is a problem, while an empty group at 0440 is accepted.
  h.file_group = std::move(group);
  // Rules that are absent could not be read. The offload cases that expect a finding about a rule
  // therefore always bring a list of their own.
  h.firewall_rules = std::move(firewall);
  // Major and minor version. The default of 6.6 is the lowest that the fast path accepts, so only
  // the case that passes 6.1 hears about the kernel.
  h.kernel = kernel;
  return h;
}

// One configuration text, the machine it is checked on and the findings it must give. The fields
// are filled by position, so a case that sets a late one, such as the kernel, has to spell out all
// those before it, and a new field belongs at the end, with a default, to leave the existing rows
// as they are.
struct Case {
  const char* name;
  // JSON as the server would read it, apart from the markers. Line breaks in it matter, as the
  // expected positions count them.
  std::string conf;  // $K, $L, $S stand for keys
  // Each expected finding, in order: "LINE:COL: problem|text it contains" (or "warning").
  std::vector<std::string> expected;
  // Octal permission bits. Findings about them stand at 1:1, since they concern the file and no
  // place in its text.
  mode_t mode = 0600;
  bool privileged = false;
  std::optional<FileGroup> group = std::nullopt;  // the file's group, when its users are known
  // The packet filter's rules, one a line, when readable; the kernel's version.
  std::optional<std::vector<std::string>> firewall = std::nullopt;
  // Compared with 6.6 only where the file turns the offload on; the other cases leave the default.
  std::pair<int, int> kernel = {6, 6};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case. Printing the name alone keeps the configuration text out of the test's
// output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string svc(const std::string& members) { return "{\"services\": [{" + members + "}]}"; }
const std::string kIp = R"("ip": "127.0.0.1")";

// A clean service on line 1, and on line 2 a "metrics" member with `members`: its first member
// stands at 2:14.
const std::string kCleanService = R"({"services": [{"port": 9000, "ip": "127.0.0.1", "key": $K}],)";
// The clean service's text ends in a comma with the top-level object still open. The two braces
// added here close the metrics object and then that top-level one, so the result is whole JSON as
// long as the members are.
std::string with_metrics(const std::string& members) {
  return kCleanService + "\n \"metrics\": {" + members + "}}";
}

// A clean service on line 1, and on line 2 the top-level `members`: the first stands at 2:2.
std::string with_top(const std::string& members) { return kCleanService + "\n " + members + "}"; }

// The table is built when the program starts, and its rows call svc, with_metrics and with_top,
// which read kCleanService. Objects of one source file are initialized in the order they are
// written, so the strings used here must stay above the table; moved below it, they would be read
// before they exist.
const Case kCases[] = {
    // A clean file, and the server's own name rules: any letter case, Kelvin sign for k.
    {"clean", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"), {}},
    {"names_in_any_case", svc(R"("PORT": 9000, "Ip": "127.0.0.1", "\u212Aey": $K)"), {}},
    {"explicit_any_and_mapped", R"({"services": [
       {"port": 9000, "ip": "0.0.0.0", "key": $K},
       {"port": 9001, "ip": "::ffff:10.1.2.3", "key": $L}]})", {}},

    // Syntax: the position of the fault, never the byte found there.
    {"missing_comma", "{\"services\": [\n  {\"port\": 9000 \"ip\": \"127.0.0.1\"}]}",
     {"2:17: problem|syntax error (the server refuses the file and starts no service): invalid "
      "character: expected ',' or '}' after object member"}},
    {"unquoted_key", "{\"services\": [{\"port\": 9000,\n \"key\": " + kKeyK + "}]}",
     {"2:9: problem|syntax error (the server refuses the file and starts no service): invalid "
      "character: expected a value"}},
    {"empty_file", "", {"1:1: problem|unexpected end of input: expected a value"}},
    {"column_counts_characters", "{\"services\": [{\"\xC3\xA9\": 1 x",
     {"1:23: problem|invalid character: expected ',' or '}'"}},

    // What the file holds at the top.
    {"top_level_array", "[]", {"1:1: problem|the top level is an array, not an object"}},
    {"null_file", "null", {"1:1: problem|the file holds null"}},
    {"no_services", "{}", {"1:1: problem|no \"services\" member"}},
    {"services_misspelled", "{\n \"servces\": []}",
     {"2:2: problem|member \"servces\" is not read (did you mean \"services\"?)"}},
    {"services_empty", "{\"services\": []}", {"1:2: problem|no services, so the server starts"}},
    {"services_not_array", "{\"services\": {}}",
     {"1:2: problem|\"services\" is an object, not an array"}},
    {"services_twice", R"({"services": [], "services": [{"port": 9000, "ip": "127.0.0.1", "key": $K}]})",
     {"1:18: warning|\"services\" is given more than once"}},
    {"unknown_top_member", R"({"comment": "x", "services": [{"port": 9000, "ip": "127.0.0.1", "key": $K}]})",
     {"1:2: warning|member \"comment\" is not read by the server"}},

    // Members: misspelled, missing, unknown, repeated, of the wrong type.
    {"kye", svc(R"("port": 9000, "ip": "127.0.0.1", "kye": $K)"),
     {"1:49: problem|member \"kye\" is not read (did you mean \"key\"?), so the service admits "
      "anyone"}},
    {"prot", svc(R"("prot": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|did you mean \"port\"?), so the server binds a port that the system picks"}},
    {"addr", svc(R"("port": 9000, "addr": "127.0.0.1", "key": $K)"),
     {"1:30: problem|member \"addr\" is not read (did you mean \"ip\"?), so the server binds "
      "every local address"}},
    {"nothing_given", "{\"services\": [{}, null]}",
     {"1:15: problem|no \"port\"", "1:15: problem|no \"ip\"", "1:15: problem|no \"key\"",
      "1:19: problem|no \"port\"", "1:19: problem|no \"ip\"", "1:19: problem|no \"key\""}},
    {"typo_beside_the_real_member", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K, "kye": $K)"),
     {"1:76: warning|did you mean \"key\"? it is given already"}},
    {"unknown_member", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K, "name": "a")"),
     {"1:76: warning|member \"name\" is not read by the server"}},
    {"member_twice", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K, "Port": 9001)"),
     {"1:76: warning|\"port\" is given twice in this service"}},
    {"port_as_text", svc(R"("port": "9000", "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|\"port\" is a string, not an integer, so the server refuses the file"}},
    {"port_with_fraction", svc(R"("port": 9000.0, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|\"port\" is a number, not an integer"}},
    {"key_as_number", svc(R"("port": 9000, "ip": "127.0.0.1", "key": 12345678901234567890)"),
     {"1:49: problem|\"key\" is a number, not a string"}},

    // Ports.
    {"port_zero", svc(R"("port": 0, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|port 0 lets the system pick a port"}},
    {"port_negative", svc(R"("port": -1, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|port -1 is not a UDP port"}},
    {"port_too_large", svc(R"("port": 65536, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|port 65536 is not a UDP port"}},
    {"port_privileged", svc(R"("port": 1023, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: problem|port 1023 is below 1024 and needs CAP_NET_BIND_SERVICE"}},
    {"port_privileged_with_capability", svc(R"("port": 53, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: warning|port 53 is privileged"}, 0600, true},
    {"port_ephemeral", svc(R"("port": 32768, "ip": "127.0.0.1", "key": $K)"),
     {"1:16: warning|port 32768 is in the kernel's ephemeral range 32768-60999"}},
    {"port_above_ephemeral", svc(R"("port": 61000, "ip": "127.0.0.1", "key": $K)"), {}},

    // Address texts that bind every address without saying so, and addresses elsewhere.
    {"ip_empty", svc(R"("port": 9000, "ip": "", "key": $K)"),
     {"1:30: problem|ip \"\" is empty, so the server binds every local address"}},
    {"ip_host_name", svc(R"("port": 9000, "ip": "localhost", "key": $K)"),
     {"1:30: problem|ip \"localhost\" is a host name, which is never looked up"}},
    {"ip_v6", svc(R"("port": 9000, "ip": "::1", "key": $K)"),
     {"1:30: problem|ip \"::1\" is an IPv6 address"}},
    {"ip_short_form", svc(R"("port": 9000, "ip": "127.1", "key": $K)"),
     {"1:30: problem|ip \"127.1\" is not four decimal numbers"}},
    {"ip_multicast", svc(R"("port": 9000, "ip": "239.1.2.3", "key": $K)"),
     {"1:30: problem|ip \"239.1.2.3\" is a multicast address"}},
    {"ip_leading_zeros", svc(R"("port": 9000, "ip": "127.000.000.010", "key": $K)"),
     {"1:30: warning|ip \"127.000.000.010\" is read as 127.0.0.10"}},
    {"ip_not_here", svc(R"("port": 9000, "ip": "192.0.2.1", "key": $K)"),
     {"1:30: problem|ip 192.0.2.1 is not an address of this host"}},

    // Keys.
    {"key_empty", svc(R"("port": 9000, "ip": "127.0.0.1", "key": "")"),
     {"1:49: problem|the key is empty, so the service admits anyone"}},
    {"key_null", svc(R"("port": 9000, "ip": "127.0.0.1", "key": null)"),
     {"1:15: problem|this service has no \"key\""}},
    {"key_placeholder", svc(R"("port": 9000, "ip": "127.0.0.1", "key": "change-me-before-use")"),
     {"1:49: problem|the key is the example's placeholder"}},
    {"key_short", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $S)"),
     {"1:49: warning|the key is shorter than 16 bytes"}},
    {"key_shared", "{\"services\": [\n {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $K},\n"
                   " {\"port\": 9001, \"ip\": \"127.0.0.1\", \"key\": $L},\n"
                   " {\"port\": 9002, \"ip\": \"127.0.0.1\", \"key\": $K}]}",
     {"4:36: warning|this key is also the key of the service at line 2"}},

    // Two services on one port.
    {"same_address_twice", "{\"services\": [\n {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $K},\n"
                           " {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $L}]}",
     {"3:3: problem|binds port 9000 on 127.0.0.1 and the service at line 2 binds it on "
      "127.0.0.1, so only one of the two can serve"}},
    {"any_against_specific", "{\"services\": [\n {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $K},\n"
                             " {\"port\": 9000, \"ip\": \"0.0.0.0\", \"key\": $L}]}",
     {"3:3: problem|binds port 9000 on every local address and the service at line 2 binds it "
      "on 127.0.0.1"}},
    {"host_name_against_specific", "{\"services\": [\n {\"port\": 9000, \"ip\": \"localhost\", \"key\": $K},\n"
                                   " {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $L}]}",
     {"2:17: problem|ip \"localhost\" is a host name",
      "3:3: problem|on 127.0.0.1 and the service at line 2 binds it on every local address"}},
    {"distinct_addresses_share_a_port", "{\"services\": [\n {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $K},\n"
                                        " {\"port\": 9000, \"ip\": \"127.0.0.2\", \"key\": $L}]}",
     {}},

    // The metrics endpoint: a service's rules for its port (over TCP) and address, a service's
    // port beside it, and an address beyond loopback.
    {"metrics_clean", with_metrics(R"("port": 9641, "ip": "127.0.0.1")"), {}},
    {"metrics_null", kCleanService + "\n \"metrics\": null}", {}},
    {"metrics_misspelled", kCleanService + "\n \"metrcs\": {\"port\": 9641, \"ip\": \"127.0.0.1\"}}",
     {"2:2: warning|member \"metrcs\" is not read (did you mean \"metrics\"?), so the server "
      "serves no metrics"}},
    {"metrics_not_object", kCleanService + "\n \"metrics\": 9641}",
     {"2:2: problem|\"metrics\" is a number, not an object, so the server refuses the file"}},
    {"metrics_twice",
     kCleanService + "\n \"metrics\": {\"port\": 9641, \"ip\": \"127.0.0.1\"},\n"
                     " \"Metrics\": {\"port\": 9642, \"ip\": \"127.0.0.1\"}}",
     {"3:2: warning|\"metrics\" is given more than once"}},
    {"metrics_nothing_given", with_metrics(""),
     {"2:2: problem|\"metrics\" has no \"port\", so the metrics endpoint listens on a port that "
      "the system picks",
      "2:2: problem|\"metrics\" has no \"ip\", so the metrics endpoint listens on every local "
      "address"}},
    {"metrics_prot", with_metrics(R"("prot": 9641, "ip": "127.0.0.1")"),
     {"2:14: problem|member \"prot\" is not read (did you mean \"port\"?), so the metrics "
      "endpoint listens on a port that the system picks"}},
    {"metrics_takes_no_key", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "key": $K)"),
     {"2:47: warning|member \"key\" is not read by the server"}},
    {"metrics_port_as_text", with_metrics(R"("port": "9641", "ip": "127.0.0.1")"),
     {"2:14: problem|\"port\" is a string, not an integer"}},
    {"metrics_port_twice", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "PORT": 9642)"),
     {"2:47: warning|\"port\" is given twice in \"metrics\""}},
    {"metrics_port_zero", with_metrics(R"("port": 0, "ip": "127.0.0.1")"),
     {"2:14: problem|port 0 lets the system pick a port, which no scrape configuration can "
      "name"}},
    {"metrics_port_too_large", with_metrics(R"("port": 70000, "ip": "127.0.0.1")"),
     {"2:14: problem|port 70000 is not a TCP port, so the metrics endpoint cannot listen (the "
      "services run without it)"}},
    {"metrics_port_privileged", with_metrics(R"("port": 443, "ip": "127.0.0.1")"),
     {"2:14: problem|port 443 is below 1024 and needs CAP_NET_BIND_SERVICE, which the server "
      "lacks here (the systemd unit grants none), so the metrics endpoint cannot listen"}},
    {"metrics_port_ephemeral", with_metrics(R"("port": 40000, "ip": "127.0.0.1")"),
     {"2:14: warning|port 40000 is in the kernel's ephemeral range 32768-60999, so an outgoing "
      "socket may hold it when the server starts and the metrics endpoint then cannot listen"}},
    {"metrics_ip_host_name", with_metrics(R"("port": 9641, "ip": "localhost")"),
     {"2:28: problem|ip \"localhost\" is a host name, which is never looked up, so the metrics "
      "endpoint listens on every local address"}},
    {"metrics_ip_not_here", with_metrics(R"("port": 9641, "ip": "192.0.2.1")"),
     {"2:28: problem|ip 192.0.2.1 is not an address of this host, so the metrics endpoint "
      "cannot listen"}},
    {"metrics_beyond_loopback", with_metrics(R"("port": 9641, "ip": "10.1.2.3")"),
     {"2:28: warning|the metrics endpoint listens on 10.1.2.3, beyond loopback: anyone who "
      "reaches it reads the counters, which show who talks how much"}},
    // "services": which per-service series the endpoint shows.
    {"metrics_services_known", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "services": "active")"), {}},
    {"metrics_services_any_case", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "Services": "NONE")"), {}},
    {"metrics_services_unknown", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "services": "busy")"),
     {"2:47: problem|\"services\" is none of \"all\", \"active\" and \"none\", so the metrics "
      "endpoint shows every service's series"}},
    {"metrics_services_not_text", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "services": 1)"),
     {"2:47: problem|\"services\" is a number, not a string, so the server refuses the file"}},
    {"metrics_services_misspelt", with_metrics(R"("port": 9641, "ip": "127.0.0.1", "servces": "none")"),
     {"2:47: warning|member \"servces\" is not read (did you mean \"services\"?), so the "
      "metrics endpoint shows every service's series"}},
    {"metrics_services_twice",
     with_metrics(R"("port": 9641, "ip": "127.0.0.1", "services": "none", "services": "all")"),
     {"2:67: warning|\"services\" is given twice in \"metrics\""}},
    {"metrics_on_every_address", with_metrics(R"("port": 9641, "ip": "0.0.0.0")"),
     {"2:28: warning|the metrics endpoint listens on every local address, beyond loopback"}},
    {"metrics_on_a_service_port",
     "{\"services\": [\n {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": $K}],\n"
     " \"metrics\": {\"port\": 9000, \"ip\": \"0.0.0.0\"}}",
     {"3:14: warning|the metrics endpoint listens on TCP port 9000 on every local address, the "
      "port that the service at line 2 serves over UDP on 127.0.0.1",
      "3:28: warning|listens on every local address, beyond loopback"}},
    {"metrics_beside_a_service_elsewhere",
     "{\"services\": [\n {\"port\": 9000, \"ip\": \"10.1.2.3\", \"key\": $K}],\n"
     " \"metrics\": {\"port\": 9000, \"ip\": \"127.0.0.1\"}}",
     {}},

    // "reload", "version", "offload": their values, types, misspellings and repeats.
    {"reload_signal", with_top(R"("reload": "signal")"), {}},
    {"reload_watch_any_case", with_top(R"("Reload": "WATCH")"), {}},
    {"reload_unknown", with_top(R"("reload": "sighup")"),
     {"2:2: problem|\"reload\" is neither \"signal\" nor \"watch\", so the server takes it "
      "as \"signal\""}},
    {"reload_empty", with_top(R"("reload": "")"),
     {"2:2: problem|\"reload\" is neither \"signal\" nor \"watch\""}},
    {"reload_not_text", with_top(R"("reload": true)"),
     {"2:2: problem|\"reload\" is true or false, not a string, so the server refuses the file"}},
    {"reload_null_is_absent", with_top(R"("reload": null)"), {}},
    {"reload_misspelt", with_top(R"("relaod": "signal")"),
     {"2:2: problem|member \"relaod\" is not read (did you mean \"reload\"?), so the server "
      "never reads the file again, and SIGHUP ends it"}},
    {"reload_twice", with_top(R"("reload": "watch", "reload": "signal")"),
     {"2:21: warning|\"reload\" is given more than once; the server takes the later one"}},
    {"version_text", with_top(R"("version": "2027-01-02.1")"), {}},
    {"version_not_text", with_top(R"("version": 7)"),
     {"2:2: problem|\"version\" is a number, not a string, so the server refuses the file"}},
    {"version_misspelt", with_top(R"("verison": "7")"),
     {"2:2: warning|member \"verison\" is not read (did you mean \"version\"?), so the server "
      "shows no version"}},
    {"version_is_a_key", with_top(R"("version": $K)"),
     {"2:2: problem|the version is the key of a service"}},
    {"offload_bool", with_top(R"("offload": false)"), {}},
    {"offload_not_bool", with_top(R"("offload": "yes")"),
     {"2:2: problem|\"offload\" is a string, not true or false, so the server refuses the file"}},
    {"offload_misspelt", with_top(R"("ofload": true)"),
     {"2:2: warning|member \"ofload\" is not read (did you mean \"offload\"?), so the server "
      "relays every datagram through its workers"}},
    {"reload_by_another_name", with_top(R"("hot_reload": "watch")"),
     {"2:2: problem|member \"hot_reload\" is not read (did you mean \"reload\"?)"}},
    {"version_by_another_name", with_top(R"("Revision": "7")"),
     {"2:2: warning|member \"Revision\" is not read (did you mean \"version\"?)"}},
    {"offload_by_another_name", with_top(R"("fastpath": true)"),
     {"2:2: warning|member \"fastpath\" is not read (did you mean \"offload\"?)"}},
    {"offload_beside_its_misspelling", with_top(R"("offload": true, "Ofload": true)"),
     {"2:19: warning|did you mean \"offload\"? it is given already"}},

    // With "offload", packet filter rules on a service's UDP port (nft list ruleset,
    // iptables-save lines), which the fast path passes by; a kernel without tcx links.
    {"offload_beside_an_nft_drop_rule", with_top(R"("offload": true)"),
     {"1:16: warning|a packet filter rule names UDP port 9000 (\"udp dport 9000 drop\"), but "
      "with \"offload\" an admitted pair's datagrams are forwarded below netfilter"},
     0600, false, std::nullopt,
     std::vector<std::string>{"table inet filter {", "\tchain input {", "\t\tudp dport 9000 drop"}},
    {"offload_beside_an_nft_set_with_a_range", with_top(R"("offload": true)"),
     {"1:16: warning|a packet filter rule names UDP port 9000"}, 0600, false, std::nullopt,
     std::vector<std::string>{"ip saddr 192.0.2.0/24 udp dport { 53, 8990-9010 } accept"}},
    {"offload_beside_an_nft_transport_rule", with_top(R"("offload": true)"),
     {"1:16: warning|a packet filter rule names UDP port 9000"}, 0600, false, std::nullopt,
     std::vector<std::string>{"meta l4proto udp th dport != 9000 counter"}},
    {"offload_beside_iptables_rules", with_top(R"("offload": true)"),
     {"1:16: warning|a packet filter rule names UDP port 9000 (\"-A OUTPUT -p udp -m "
      "multiport --sports 80,9000:9001 -j DROP\")"},
     0600, false, std::nullopt,
     std::vector<std::string>{"-A INPUT -p tcp -m tcp --dport 9000 -j DROP",
                              "-A OUTPUT -p udp -m multiport --sports 80,9000:9001 -j DROP"}},
    {"offload_beside_rules_on_other_ports_and_tcp", with_top(R"("offload": true)"), {}, 0600,
     false, std::nullopt,
     std::vector<std::string>{"tcp dport 9000 drop", "udp dport 9001 drop",
                              "udp dport { 90, 900-8999 } drop", "-A INPUT -p udp --dport 90000 -j DROP"}},
    {"rules_on_the_port_without_offload", with_top(R"("offload": false)"), {}, 0600, false,
     std::nullopt, std::vector<std::string>{"udp dport 9000 drop"}},
    {"offload_on_an_old_kernel", with_top(R"("offload": true)"),
     {"2:2: warning|the fast path needs Linux 6.6 or later and this host runs 6.1, so the server "
      "relays every datagram in user space"},
     0600, false, std::nullopt, std::nullopt, {6, 1}},

    // The file's mode.
    {"readable_by_others", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is readable by others (mode 0644)"}, 0644},
    {"writable_by_group", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is writable by group or others (mode 0620)"}, 0620},
    {"writable_by_others", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is writable by group or others (mode 0602)"}, 0602},
    // Read through a group that holds the server's user alone (the package's
    // root:relay-server 0640), or no user at all: only root and the server read the keys.
    {"readable_by_the_servers_group", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"), {},
     0640, false, FileGroup{"relay-server", {"relay-server"}}},
    {"readable_by_an_empty_group", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"), {},
     0440, false, FileGroup{"keys", {}}},
    {"readable_by_a_shared_group", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is readable by group \"staff\", which 2 users are in (mode 0640)"},
     0640, false, FileGroup{"staff", {"alice", "relay-server"}}},
    {"readable_by_a_group_of_unknown_users", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is readable by its group, whose users cannot be learnt (mode 0640)"},
     0640},
    {"group_and_others", svc(R"("port": 9000, "ip": "127.0.0.1", "key": $K)"),
     {"1:1: problem|the file is readable by others (mode 0644)"}, 0644, false,
     FileGroup{"relay-server", {"relay-server"}}},

    // Several mistakes at once: each reported, in file order.
    {"several", "{\"services\": [\n {\"prot\": 9000, \"ip\": \"\", \"kye\": $K},\n"
                " {\"port\": 80, \"ip\": \"10.1.2.3\", \"key\": \"change-me-before-use\"}]}",
     {"2:3: problem|did you mean \"port\"?", "2:17: problem|ip \"\" is empty",
      "2:27: problem|did you mean \"key\"?", "3:3: problem|port 80 is below 1024",
      "3:33: problem|the key is the example's placeholder"}},
};

// Holds no state: each case builds its host, its result and its positions anew, so cases can run
// alone or in any order.
class ConfCheck : public ::testing::TestWithParam<Case> {};

// Runs one row through the check and compares the printed lines rather than the fields of the
// findings, so position, severity and wording are tested as a user sees them. The number and the
// order of the findings must match as well, so an extra finding fails the case just as a missing
// one does.
TEST_P(ConfCheck, ReportsEachMistakeAtItsPlaceAndNoKey) {
  const Case& c = GetParam();
  // The check and the positions must both work on this expanded text. With the markers still in
  // place, every column behind a key would be 16 too small.
  const std::string bytes = expand(c.conf);
  const CheckResult r =
      check_conf(bytes, test_host(c.mode, c.privileged, c.group, c.firewall, c.kernel));
  // Turns the byte offsets of findings into lines and columns. One object serves all findings of
  // the case, including those that name another service's line.
  TextPositions positions(bytes);
  std::string printed;
  // Everything the check would print is gathered here, the summary included, because the search
  // for keys further down must cover all of it.
  for (const Finding& f : r.findings) printed += render_finding("f.json", positions, f) + "\n";
  printed += render_summary("f.json", r) + "\n";
  // Adds the whole output to every failure below, so that a wrong count shows which findings came
  // instead. It covers only assertions made after this point.
  SCOPED_TRACE(printed);

  // This has to stop the test, not just record a failure: the loop indexes the findings by the
  // expected count and would read past their end if there were fewer.
  ASSERT_EQ(r.findings.size(), c.expected.size());
  size_t problems = 0;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const std::string& e = c.expected[i];
    // The first bar splits an expectation into place with severity and a piece of the text, so a
    // bar may also occur later, inside the text.
    const size_t bar = e.find('|');
    // For example, the expectation 1:49: problem|the key is empty gives the head f.json:1:49:
    // problem: followed by a blank, which the printed line must begin with.
    const std::string head = "f.json:" + e.substr(0, bar) + ": ";
    const std::string line = render_finding("f.json", positions, r.findings[i]);
    // Comparing the start of the line, rather than searching for the head, ties the finding to its
    // exact place: 1:4 cannot pass for 1:49, as the head goes on through the severity and its
    // colon.
    EXPECT_EQ(line.substr(0, head.size()), head) << "finding " << i;
    // The search starts behind the head, so neither the file name nor the severity can satisfy it.
    // A piece of the message is enough, which lets a row quote only the words that matter to it.
    EXPECT_NE(line.find(e.substr(bar + 1), head.size()), std::string::npos) << "finding " << i;
    // Every line says what is wrong and, after "; ", how to mend it.
    EXPECT_NE(line.find("; ", head.size()), std::string::npos) << "finding " << i;
    // The bar is part of what is looked for, so a message that itself speaks of a problem is not
    // counted. Only the severity stands right before the bar.
    if (e.find(": problem|") != std::string::npos) ++problems;
  }
  // The totals kept in the result are checked against the expectations and not against the list of
  // findings, so a counter that drifts from the list is noticed.
  EXPECT_EQ(r.problems, problems);
  // There are two severities, so whatever is not a problem must be a warning: two findings with
  // one problem among them leave one warning.
  EXPECT_EQ(r.warnings, c.expected.size() - problems);

  // All three keys are looked for in every case, whether its text uses them or not. That costs
  // little and spares each row from naming its keys.
  for (const std::string& key : {kKeyK, kKeyL, kKeyS}) {
    // Slides a window of four characters over the key: 13 pieces for a key of 16, two for the
    // short one. So a message that shows only the beginning or the end of a key fails too. Writing
    // the bound as a sum avoids a subtraction that would wrap round for a key under four
    // characters.
    for (size_t at = 0; at + 4 <= key.size(); ++at) {
      EXPECT_EQ(printed.find(key.substr(at, 4)), std::string::npos) << "part of a key shown";
    }
  }
  // The placeholder is a key value as well, though a known one, and must not be echoed either when
  // the check complains of it.
  EXPECT_EQ(printed.find("change-me-before-use"), std::string::npos);
}

// Each row becomes a test of its own, named after the row, as in
// Cases/ConfCheck.ReportsEachMistakeAtItsPlaceAndNoKey/key_short. GoogleTest takes only letters,
// digits and underscores here and wants no name twice, which is why the rows are named that way.
INSTANTIATE_TEST_SUITE_P(Cases, ConfCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The plain tests from here on are registered under ConfCheck, while the table's are under
// Cases/ConfCheck, so a filter has to name both to run them all.
TEST(ConfCheck, SummaryCountsServicesProblemsAndWarnings) {
  // Each service brings one finding: the five-byte key a warning, the empty key a problem. The
  // ports differ, so that no clash between the two adds a third.
  const std::string bytes = expand(R"({"services": [
    {"port": 9000, "ip": "127.0.0.1", "key": $S},
    {"port": 9001, "ip": "127.0.0.1", "key": ""}]})");
  const CheckResult r = check_conf(bytes, test_host());
  // Shows the singular for a count of one beside the plural for two.
  EXPECT_EQ(render_summary("f.json", r), "f.json: 2 services, 1 problem, 1 warning");
  // Zero takes the plural. A null in place of the list counts as no services and is itself the one
  // problem.
  EXPECT_EQ(render_summary("f.json", check_conf("{\"services\": null}", test_host())),
            "f.json: 0 services, 1 problem, 0 warnings");
}

// Facts that cannot be learnt are left out rather than guessed.
TEST(ConfCheck, UnknownHostFactsRaiseNothing) {
  // Compare test_host, which fills in all of these facts.
  HostFacts h;  // no ephemeral range, no address list, no file mode
  // With the capability granted, no finding could come from the lack of it.
  h.can_bind_privileged = true;
  const std::string bytes = expand(svc(R"("port": 40000, "ip": "192.0.2.1", "key": $K)"));
  EXPECT_TRUE(check_conf(bytes, h).findings.empty());
}

// Tests the two helpers that the findings lean on: the step from a byte offset to a line and
// column, and the distance between names that is used to suggest a member.
TEST(ConfCheck, PositionsAndEditDistance) {
  struct Pos {
    std::string_view text;
    size_t offset;
    size_t line;
    size_t column;
  };
  const Pos kPositions[] = {
      {"", 0, 1, 1},          {"ab\ncd", 4, 2, 2},       {"ab\r\ncd", 4, 2, 1},
      {"\xC3\xA9x", 2, 1, 2}, {"a\tb", 2, 1, 3},          {"ab", 99, 1, 3},
  };
  for (const Pos& p : kPositions) {
    // A new object for each row, so that every answer is worked out from the start of its text.
    TextPositions positions(p.text);
    const TextPos got = positions.at(p.offset);
    EXPECT_EQ(got.line, p.line) << p.text;
    EXPECT_EQ(got.column, p.column) << p.text;
    // The short form that gives the line alone must agree with the full position, here asked right
    // after it for the same offset.
    EXPECT_EQ(positions.line_of(p.offset), p.line) << p.text;
  }
  // Asked in any order, as the check asks for the lines of other services: the same answers.
  TextPositions positions("ab\ncd\xC3\xA9" "f\ng");
  const std::pair<size_t, TextPos> kAsked[] = {
      {8, {2, 5}}, {4, {2, 2}}, {9, {3, 1}}, {1, {1, 2}}, {7, {2, 4}}, {7, {2, 4}}};
  for (const auto& [offset, want] : kAsked) {
    const TextPos got = positions.at(offset);
    EXPECT_EQ(got.line, want.line) << offset;
    EXPECT_EQ(got.column, want.column) << offset;
  }
  // Two neighbouring letters in the wrong order count as one edit; as two separate replacements
  // they would cost 2.
  EXPECT_EQ(edit_distance("kye", "key"), 1u);
  // Letter case is ignored, in keeping with member names, which are accepted in any case.
  EXPECT_EQ(edit_distance("KEY", "key"), 0u);
  // One missing letter costs one edit, which keeps this misspelling within reach of a suggestion.
  EXPECT_EQ(edit_distance("servces", "services"), 1u);
  // From an empty text the distance is the length of the other one.
  EXPECT_EQ(edit_distance("", "ip"), 2u);
  // The two share no letter, so the distance is the full length of the longer name. The suggestion
  // of ip for addr, which a row of the table expects, therefore cannot rest on similar spelling.
  EXPECT_EQ(edit_distance("addr", "ip"), 4u);
}

}  // namespace
}  // namespace relay_conf
