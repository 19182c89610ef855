/*
 * Feeds JSON text to decode_relay_conf and compares what comes back: the filled Config, the
 * optional ConfPlaces and the exact error text. Most tests walk a table of named rows with a new
 * Config for each row, and services_of and metrics_of turn the result into plain tuples that can
 * be compared at once. Accepted input comes first, then type mismatches, which still fill the rest
 * of the target, then syntax faults, which leave it alone. The last part runs init_relay_conf on
 * real files; it fills the process-wide config, so its fixture sets that variable before each test
 * and resets it afterwards.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "support/memory_sinks.hpp"

namespace {

using Service = std::tuple<int64_t, std::string, std::string>;  // port, ip, key

// Flattens the services into tuples, in file order, so that one EXPECT_EQ compares the whole list
// and its length. The tuple order is port, ip, key, and the expected values in the tables depend
// on it.
std::vector<Service> services_of(const Config& c) {
  std::vector<Service> out;
  for (const RelayConf& s : c.Services) out.emplace_back(s.Port, s.IP, s.RelayKey);
  return out;
}

// A target that already holds one service. A failed load must leave exactly this behind; starting
// from an empty Config, a target that was wrongly cleared would look the same as one that was left
// alone.
Config sentinel_config() {
  Config c;
  c.Services.push_back(RelayConf{7, "10.0.0.7", "old-key"});
  return c;
}

// ---------------------------------------------------------------------------------------------
// Accepted files: what each decodes to.

using Metrics = std::optional<std::pair<int64_t, std::string>>;  // port, ip; empty when off

// Carries the port and ip only. The "services" text of a metrics object is not part of the
// comparison, so MetricsServicesValues checks it separately.
Metrics metrics_of(const Config& c) {
  if (!c.Metrics) return std::nullopt;
  return std::make_pair(c.Metrics->Port, c.Metrics->IP);
}

// One accepted input and the whole result expected from it. An empty want means no services at
// all, which differs from one service with initial values, {{0, "", ""}}.
struct AcceptCase {
  const char* name;
  std::string input;
  std::vector<Service> want;
  // The default makes a row that leaves this out assert that metrics is off; it does not skip the
  // check.
  Metrics metrics = std::nullopt;
};

// Repeated arrays are merged by index and cut to the later length: [{1,a,x},{2}] followed by
// [{"port":9}] gives the single service {9,a,x}. A null between two arrays empties the list first,
// so the next array starts from initial values. Row names matter: MetricsLeavesServicesAsTheyAre
// reuses this table and skips names that start with "metrics", so a row with a top-level metrics
// member needs that prefix. The kelvin sign row splits its literal because the E after \xAA would
// otherwise be read as another hex digit.
const AcceptCase kAcceptCases[] = {
    {"lower case keys",
     R"({"services":[{"port":9000,"ip":"127.0.0.1","key":"k1"},{"port":9001,"ip":"0.0.0.0","key":"k2"}]})",
     {{9000, "127.0.0.1", "k1"}, {9001, "0.0.0.0", "k2"}}},
    {"capital keys", R"({"SERVICES":[{"PORT":1,"IP":"a","KEY":"b"}]})", {{1, "a", "b"}}},
    {"mixed case keys", R"({"Services":[{"Port":2,"iP":"a","kEy":"b"}]})", {{2, "a", "b"}}},
    // U+212A KELVIN SIGN folds to k; U+017F LATIN SMALL LETTER LONG S folds to s.
    {"kelvin sign in key", "{\"services\":[{\"\xE2\x84\xAA" "EY\":\"b\"}]}", {{0, "", "b"}}},
    {"long s in services, escaped", R"({"\u017Fervices":[{"port":3}]})", {{3, "", ""}}},
    {"unknown members everywhere",
     R"({"x":{"services":[{"port":99}]},"services":[{"junk":[[{"port":"no"}],{"a":null}],"port":4,"extra":true}],"y":[1,2]})",
     {{4, "", ""}}},
    {"name close to a key is unknown", R"({"services":[{"ports":5,"port ":6,"k":"x"}]})",
     {{0, "", ""}}},
    {"null top level", "null", {}},
    {"empty object", "{}", {}},
    {"white space around", " \t\r\n{}\n ", {}},
    {"services null", R"({"services":null})", {}},
    {"services empty", R"({"services":[]})", {}},
    {"null element", R"({"services":[null,{"port":5}]})", {{0, "", ""}, {5, "", ""}}},
    {"empty element", R"({"services":[{}]})", {{0, "", ""}}},
    {"missing key", R"({"services":[{"port":5,"ip":"1.2.3.4"}]})", {{5, "1.2.3.4", ""}}},
    {"empty ip", R"({"services":[{"port":5,"ip":"","key":"k"}]})", {{5, "", "k"}}},
    {"null members keep initial values", R"({"services":[{"port":null,"ip":null,"key":null}]})",
     {{0, "", ""}}},
    {"port zero", R"({"services":[{"port":0}]})", {{0, "", ""}}},
    {"port minus zero", R"({"services":[{"port":-0}]})", {{0, "", ""}}},
    {"port negative", R"({"services":[{"port":-1}]})", {{-1, "", ""}}},
    {"port above udp range", R"({"services":[{"port":70000}]})", {{70000, "", ""}}},
    {"port int64 max", R"({"services":[{"port":9223372036854775807}]})",
     {{INT64_MAX, "", ""}}},
    {"port int64 min", R"({"services":[{"port":-9223372036854775808}]})",
     {{INT64_MIN, "", ""}}},
    {"huge number under unknown name", R"({"n":1e400,"services":[{"m":-1e400,"port":1}]})",
     {{1, "", ""}}},
    {"escapes decoded", R"({"services":[{"ip":"a\"b\\c\u00e9","key":"\ud83d\ude00\n"}]})",
     {{0, "a\"b\\c\xC3\xA9", "\xF0\x9F\x98\x80\n"}}},
    {"zero byte in key", R"({"services":[{"key":"a\u0000b"}]})",
     {{0, "", std::string("a\0b", 3)}}},
    {"lone surrogate becomes U+FFFD", R"({"services":[{"key":"\ud800x"}]})",
     {{0, "", "\xEF\xBF\xBDx"}}},
    // A member chosen twice is decoded twice in file order, each time over what the first left.
    {"port twice, later wins", R"({"services":[{"port":1,"PORT":2}]})", {{2, "", ""}}},
    {"port twice, later null keeps first", R"({"services":[{"port":1,"port":null}]})",
     {{1, "", ""}}},
    {"key twice, later null keeps first", R"({"services":[{"key":"a","Key":null}]})",
     {{0, "", "a"}}},
    {"services twice, later null empties", R"({"services":[{"port":1}],"services":null})", {}},
    {"services twice, later shorter array",
     R"({"services":[{"port":1,"ip":"a","key":"x"},{"port":2}],"SERVICES":[{"port":9}]})",
     {{9, "a", "x"}}},
    {"services twice, later longer array",
     R"({"services":[{"port":1,"ip":"a"}],"services":[{"key":"k"},{"port":2}]})",
     {{1, "a", "k"}, {2, "", ""}}},
    {"services twice, null element keeps earlier element",
     R"({"services":[{"port":1,"ip":"a"}],"services":[null,null]})",
     {{1, "a", ""}, {0, "", ""}}},
    {"services null then array", R"({"services":[{"port":1}],"services":null,"services":[{}]})",
     {{0, "", ""}}},
    // "metrics": the endpoint's address, read by a service's rules for "port" and "ip". Absent
    // (as in every row above) or null, it is off.
    {"metrics absent beside a service", R"({"services":[{"port":1,"ip":"a","key":"k"}]})",
     {{1, "a", "k"}}, std::nullopt},
    {"metrics as a service's member is unknown", R"({"services":[{"metrics":{"port":1}}]})",
     {{0, "", ""}}, std::nullopt},
    {"metrics under an unknown name is unknown", R"({"x":{"metrics":{"port":1}}})", {},
     std::nullopt},
    {"metrics null", R"({"metrics":null})", {}, std::nullopt},
    {"metrics given", R"({"metrics":{"ip":"127.0.0.1","port":9641}})", {},
     std::make_pair(9641, "127.0.0.1")},
    {"metrics empty object is on with initial values", R"({"metrics":{}})", {},
     std::make_pair(0, "")},
    {"metrics capital keys", R"({"METRICS":{"IP":"a","PORT":2}})", {}, std::make_pair(2, "a")},
    {"metrics mixed case keys", R"({"Metrics":{"iP":"a","pOrt":3}})", {}, std::make_pair(3, "a")},
    {"metrics has no key member", R"({"metrics":{"port":4,"key":"k","KEY":5}})", {},
     std::make_pair(4, "")},
    {"metrics unknown members passed over",
     R"({"metrics":{"path":"/m","port":5,"tls":{"a":[1]}}})", {}, std::make_pair(5, "")},
    {"metrics null members keep initial values", R"({"metrics":{"port":null,"ip":null}})", {},
     std::make_pair(0, "")},
    {"metrics port taken as it comes", R"({"metrics":{"port":-70000}})", {},
     std::make_pair(-70000, "")},
    {"metrics port int64 max", R"({"metrics":{"port":9223372036854775807}})", {},
     std::make_pair(INT64_MAX, "")},
    {"metrics ip escapes decoded", R"({"metrics":{"ip":"1\u002e2"}})", {},
     std::make_pair(0, "1.2")},
    {"metrics port twice, later wins", R"({"metrics":{"port":1,"Port":2}})", {},
     std::make_pair(2, "")},
    {"metrics port twice, later null keeps first", R"({"metrics":{"port":1,"port":null}})", {},
     std::make_pair(1, "")},
    {"metrics twice, later object over earlier",
     R"({"metrics":{"port":1,"ip":"a"},"metrics":{"port":2}})", {}, std::make_pair(2, "a")},
    {"metrics twice, later null turns it off", R"({"metrics":{"port":1},"metrics":null})", {},
     std::nullopt},
    {"metrics null then object", R"({"metrics":{"ip":"a"},"metrics":null,"metrics":{}})", {},
     std::make_pair(0, "")},
};

// A new Config for each row keeps one row's services from being merged into the next, since
// decoding works over what the target holds. The checks are EXPECT, so a failing row still shows
// its decoded values and the later rows run.
TEST(DecodeRelayConf, AcceptedFiles) {
  for (const AcceptCase& c : kAcceptCases) {
    SCOPED_TRACE(c.name);
    Config out;
    Error err = decode_relay_conf(c.input, &out);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(services_of(out), c.want);
    EXPECT_EQ(metrics_of(out), c.metrics);
  }
}

// The accepted side of the nesting limit. The row "nested one level too deep" in
// SyntaxFaultLeavesTargetUntouched has one array more, 10001 levels, and must fail. The depth
// counts even though the value stands under a name that the decoder passes over.
TEST(DecodeRelayConf, AcceptsNestingAtTheLimitUnderAnUnknownName) {
  // The top object is one level; 9999 arrays below it make 10000.
  std::string input = R"({"deep":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  Config out;
  Error err = decode_relay_conf(input, &out);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(out.Services.empty());
}

// The services read the same with a metrics member before them (over the rows that give none).
TEST(DecodeRelayConf, MetricsLeavesServicesAsTheyAre) {
  // Reuses the accepted rows with a metrics object put in front of their first member, and expects
  // the same services as before.
  for (const AcceptCase& c : kAcceptCases) {
    const std::string_view name = c.name;
    // Rows named "metrics..." bring their own member, which would be decoded over the inserted one
    // and break the last check. The text splice needs an object with at least one member: "{}"
    // would become an object with a trailing comma, and "null" or leading white space has no brace
    // to replace. The empty() test must come before front(), which is undefined on an empty
    // string.
    if (name.starts_with("metrics") || c.input.empty() || c.input.front() != '{' ||
        c.input == "{}") {
      continue;
    }
    SCOPED_TRACE(c.name);
    // substr(1) drops the opening brace that the prefix supplies again: {"services":null} becomes
    // {"metrics":{...},"services":null}.
    const std::string with = R"({"metrics":{"port":9641,"ip":"127.0.0.1"},)" + c.input.substr(1);
    Config out;
    Error err = decode_relay_conf(with, &out);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(services_of(out), c.want);
    EXPECT_EQ(metrics_of(out), std::make_pair(int64_t{9641}, std::string("127.0.0.1")));
  }
}

// "services" of "metrics": the text as given (the last one not null), and what it asks for.
TEST(DecodeRelayConf, MetricsServicesValues) {
  using MS = ServiceSeries;
  // Text and meaning are expected separately, because an unknown value such as "busy" is kept in
  // the Config without a decoding error and only metrics_services() finds that it names nothing.
  struct Case {
    const char* name;
    std::string metrics;                     // the "metrics" member's value
    // Empty and "" are different expectations: an absent member means kAll, while an empty text
    // names none of the three.
    std::optional<std::string> text;         // MetricsConf::Services
    std::optional<ServiceSeries> wanted;     // metrics_services(); empty: none of the three
  } const cases[] = {
      {"absent is all", R"({"port":1})", std::nullopt, MS::kAll},
      {"null is absent", R"({"services":null})", std::nullopt, MS::kAll},
      {"all", R"({"services":"all"})", "all", MS::kAll},
      {"active", R"({"services":"active"})", "active", MS::kActive},
      {"none", R"({"services":"none"})", "none", MS::kNone},
      {"value without regard to case", R"({"services":"NONE"})", "NONE", MS::kNone},
      {"member name without regard to case", R"({"Services":"Active"})", "Active", MS::kActive},
      {"escapes decoded", R"({"services":"act\u0069ve"})", "active", MS::kActive},
      {"later wins", R"({"services":"none","services":"all"})", "all", MS::kAll},
      {"later null keeps the earlier", R"({"services":"active","services":null})", "active",
       MS::kActive},
      {"unknown value kept, names nothing", R"({"services":"busy"})", "busy", std::nullopt},
      {"empty text names nothing", R"({"services":""})", "", std::nullopt},
      {"padded text names nothing", R"({"services":" none"})", " none", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config out;
    ConfPlaces places;
    const Error err = decode_relay_conf(R"({"metrics":)" + c.metrics + "}", &out, &places);
    ASSERT_TRUE(err.ok()) << err.text();
    // Must hold before the lines below dereference the optional. Each row gives a metrics object,
    // so it is on even when its only member is null.
    ASSERT_TRUE(out.Metrics.has_value());
    EXPECT_EQ(out.Metrics->Services, c.text);
    EXPECT_EQ(metrics_services(*out.Metrics), c.wanted);
    ASSERT_TRUE(places.metrics.has_value());
    // A position is recorded exactly when a text was kept. With "active" followed by null both
    // stay; with a lone null there is neither.
    EXPECT_EQ(places.metrics->services.at.has_value(), c.text.has_value());
    // The member counts as read under any spelling in the table and with any text, so a bad value
    // such as "busy" is not reported as an unknown member.
    EXPECT_TRUE(places.metrics->unread.empty());
  }
  // Only "metrics" has the member: in a service it is passed over.
  Config out;
  // The inner "services" would be a type mismatch if it were matched by name alone, since the
  // top-level one must be an array. Here the decode succeeds and the element keeps its port.
  ASSERT_TRUE(decode_relay_conf(R"({"services":[{"services":"none","port":1}]})", &out).ok());
  EXPECT_EQ(services_of(out), (std::vector<Service>{{1, "", ""}}));
}

// "reload", "version" and "offload": the value as given (the last one not null; null clears),
// where each occurrence stands, and what "reload" asks for.
TEST(DecodeRelayConf, TopLevelSettings) {
  using RT = ReloadTrigger;
  // Null acts differently here than inside metrics: "signal" followed by null leaves reload empty,
  // while metrics.services keeps its earlier text in the same situation.
  struct Case {
    const char* name;
    std::string members;  // top-level members beside "services"
    std::optional<std::string> reload;
    // Empty both for an absent reload and for a text that names no trigger, such as "sighup"; the
    // reload field beside it tells the two apart.
    std::optional<RT> trigger;
    std::optional<std::string> version;
    std::optional<bool> offload;
    // Counts occurrences and not settings: a repeat adds one, and so does a null.
    // "reload":"signal","reload":null therefore gives 2 although no value is left.
    size_t given = 0;  // members that select one of the three
  } const cases[] = {
      {"absent", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {"signal", R"("reload":"signal")", "signal", RT::kSignal, std::nullopt, std::nullopt, 1},
      {"watch in any case, name too", R"("Reload":"WATCH")", "WATCH", RT::kWatch, std::nullopt,
       std::nullopt, 1},
      {"unknown trigger kept, names none", R"("reload":"sighup")", "sighup", std::nullopt,
       std::nullopt, std::nullopt, 1},
      {"empty trigger names none", R"("reload":"")", "", std::nullopt, std::nullopt,
       std::nullopt, 1},
      {"later wins", R"("reload":"watch","reload":"signal")", "signal", RT::kSignal,
       std::nullopt, std::nullopt, 2},
      {"null clears", R"("reload":"signal","reload":null)", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, 2},
      {"version text", R"("version":"2027-01-02.1")", std::nullopt, std::nullopt,
       "2027-01-02.1", std::nullopt, 1},
      {"offload true", R"("offload":true)", std::nullopt, std::nullopt, std::nullopt, true, 1},
      {"offload false", R"("OFFLOAD":false)", std::nullopt, std::nullopt, std::nullopt, false, 1},
      {"all three", R"("offload":true,"version":"v7","reload":"watch")", "watch", RT::kWatch,
       "v7", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when there are members, since {,"services":...} would be a syntax
    // fault. The text is kept in a variable because the offsets in places are checked against it
    // below.
    const std::string file =
        "{" + c.members + (c.members.empty() ? "" : ",") + R"("services":[{"port":1}]})";
    Config out;
    ConfPlaces places;
    const Error err = decode_relay_conf(file, &out, &places);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(out.Reload, c.reload);
    EXPECT_EQ(reload_trigger(out), c.trigger);
    EXPECT_EQ(out.Version, c.version);
    EXPECT_EQ(out.Offload, c.offload);
    // The settings come before "services" in the text and must not disturb it: the one service is
    // still read with its port.
    EXPECT_EQ(services_of(out), (std::vector<Service>{{1, "", ""}}));
    size_t given = 0;
    // Adds up the occurrences over all the settings, so one recorded under the wrong setting is
    // not told apart here; the value checks above do that.
    for (const ConfPlaces::Setting* s : places.settings()) {
      given += s->given.size();
      // Each offset is that of the opening quote of the member's name, not of its value.
      for (size_t at : s->given) EXPECT_EQ(file[at], '"');
      // Where a value position is recorded, it must be that of the last occurrence, the one that
      // wins. For "watch" followed by "signal" that is the second member. A setting without a
      // position has nothing to compare.
      if (s->value.at) {
        EXPECT_EQ(*s->value.at, s->given.back());
      }
    }
    EXPECT_EQ(given, c.given);
    // The three settings are known names, in whatever case they are written, so they must not be
    // listed as unread as well.
    EXPECT_TRUE(places.unread.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Type mismatches: the first one is reported with its path, the kind found and the type wanted.

struct MismatchCase {
  const char* name;
  std::string input;
  // The whole error text, compared for equality, so a change of wording in the decoder has to be
  // made here too.
  std::string want_error;
};

// Paths use the lower case names and the element's index, whatever the file writes:
// {"SERVICES":[{},{"PoRt":"1"}]} is reported at services[1].port. An int64 is judged by its
// spelling as well as its range: 1.0 and 1e3 are refused although their values are whole, and
// 9223372036854775808 is one above the largest accepted port. With several mismatches in a row,
// the one that stands first in the file is expected.
const MismatchCase kMismatchCases[] = {
    {"top level array", "[]", "type mismatch at (top level): found array, expected object"},
    {"top level array of services", R"([{"port":1}])",
     "type mismatch at (top level): found array, expected object"},
    {"top level string", R"("x")", "type mismatch at (top level): found string, expected object"},
    {"top level number", "1", "type mismatch at (top level): found number, expected object"},
    {"top level true", "true", "type mismatch at (top level): found bool, expected object"},
    {"top level false", "false", "type mismatch at (top level): found bool, expected object"},
    {"services object", R"({"services":{"port":1}})",
     "type mismatch at services: found object, expected array"},
    {"services string", R"({"services":"a"})",
     "type mismatch at services: found string, expected array"},
    {"element number", R"({"services":[{},1]})",
     "type mismatch at services[1]: found number, expected object"},
    {"element array", R"({"services":[[]]})",
     "type mismatch at services[0]: found array, expected object"},
    {"port with fraction", R"({"services":[{"port":1.0}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port with exponent", R"({"services":[{"port":1e3}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port with capital exponent", R"({"services":[{"port":1E3}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port above int64", R"({"services":[{"port":9223372036854775808}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port below int64", R"({"services":[{"port":-9223372036854775809}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port beyond double", R"({"services":[{"port":1e400}]})",
     "type mismatch at services[0].port: found number, expected int64"},
    {"port string of digits", R"({"services":[{"port":"9000"}]})",
     "type mismatch at services[0].port: found string, expected int64"},
    {"port true", R"({"services":[{"port":true}]})",
     "type mismatch at services[0].port: found bool, expected int64"},
    {"port array", R"({"services":[{"port":[1]}]})",
     "type mismatch at services[0].port: found array, expected int64"},
    {"port object", R"({"services":[{"port":{}}]})",
     "type mismatch at services[0].port: found object, expected int64"},
    {"ip number", R"({"services":[{"ip":1}]})",
     "type mismatch at services[0].ip: found number, expected string"},
    {"ip false", R"({"services":[{"ip":false}]})",
     "type mismatch at services[0].ip: found bool, expected string"},
    {"key array", R"({"services":[{"key":["k"]}]})",
     "type mismatch at services[0].key: found array, expected string"},
    {"key object", R"({"services":[{"key":{"k":"v"}}]})",
     "type mismatch at services[0].key: found object, expected string"},
    {"path uses canonical names", R"({"SERVICES":[{},{"PoRt":"1"}]})",
     "type mismatch at services[1].port: found string, expected int64"},
    {"first of two in one element", R"({"services":[{"ip":2,"port":"1"}]})",
     "type mismatch at services[0].ip: found number, expected string"},
    {"first of two across elements", R"({"services":[{"key":1},{"port":"x"}]})",
     "type mismatch at services[0].key: found number, expected string"},
    {"first of two across duplicates", R"({"services":{},"services":[{"port":"x"}]})",
     "type mismatch at services: found object, expected array"},
    {"mismatch after a good array", R"({"services":[{"port":1}],"services":[{"port":"x"}]})",
     "type mismatch at services[0].port: found string, expected int64"},
    {"metrics array", R"({"metrics":[{"port":1}]})",
     "type mismatch at metrics: found array, expected object"},
    {"metrics true", R"({"metrics":true})", "type mismatch at metrics: found bool, expected object"},
    {"metrics number", R"({"metrics":9641})",
     "type mismatch at metrics: found number, expected object"},
    {"metrics string", R"({"metrics":"127.0.0.1:9641"})",
     "type mismatch at metrics: found string, expected object"},
    {"metrics port string of digits", R"({"metrics":{"port":"9641"}})",
     "type mismatch at metrics.port: found string, expected int64"},
    {"metrics port with fraction", R"({"METRICS":{"PORT":9641.0}})",
     "type mismatch at metrics.port: found number, expected int64"},
    {"metrics port above int64", R"({"metrics":{"port":9223372036854775808}})",
     "type mismatch at metrics.port: found number, expected int64"},
    {"metrics ip number", R"({"metrics":{"ip":127}})",
     "type mismatch at metrics.ip: found number, expected string"},
    {"metrics ip array", R"({"metrics":{"ip":["127.0.0.1"]}})",
     "type mismatch at metrics.ip: found array, expected string"},
    {"metrics services array", R"({"metrics":{"services":["active"]}})",
     "type mismatch at metrics.services: found array, expected string"},
    {"metrics services bool, canonical path", R"({"metrics":{"SERVICES":false}})",
     "type mismatch at metrics.services: found bool, expected string"},
    {"reload number", R"({"reload":1})", "type mismatch at reload: found number, expected string"},
    {"reload true, canonical path", R"({"RELOAD":true})",
     "type mismatch at reload: found bool, expected string"},
    {"version object", R"({"version":{"v":1}})",
     "type mismatch at version: found object, expected string"},
    {"offload text", R"({"offload":"true"})",
     "type mismatch at offload: found string, expected bool"},
    {"offload number", R"({"offload":1})", "type mismatch at offload: found number, expected bool"},
    {"metrics before services, first in file order",
     R"({"metrics":{"port":"x"},"services":[{"port":"y"}]})",
     "type mismatch at metrics.port: found string, expected int64"},
    {"services before metrics, first in file order",
     R"({"services":[{"ip":1}],"metrics":{"ip":2}})",
     "type mismatch at services[0].ip: found number, expected string"},
};

// ASSERT_FALSE ends the whole test at the first row that is wrongly accepted, whereas a wrong text
// is only noted and the next row still runs.
TEST(DecodeRelayConf, TypeMismatches) {
  for (const MismatchCase& c : kMismatchCases) {
    SCOPED_TRACE(c.name);
    Config out;
    Error err = decode_relay_conf(c.input, &out);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.want_error);
  }
}

// The bad port keeps its initial 0 and its neighbours are still read, so the first array leaves
// {0,a,""} and {2,"",k}. In the second array the two empty objects change nothing and the third
// element is added as {3,"",""}. The error is still the one met first, and the target has been
// changed despite it.
TEST(DecodeRelayConf, MismatchDoesNotStopTheRestOfTheFile) {
  Config out;
  Error err = decode_relay_conf(
      R"({"services":[{"port":"x","ip":"a"},{"port":2,"key":"k"}],"services":[{},{},{"port":3}]})",
      &out);
  EXPECT_EQ(err.text(), "type mismatch at services[0].port: found string, expected int64");
  EXPECT_EQ(services_of(out),
            (std::vector<Service>{{0, "a", ""}, {2, "", "k"}, {3, "", ""}}));
}

// init_relay_conf writes the error text to the log, and a key may be given with the wrong type or
// stand where another value belongs. The text may therefore name the kind that was found, but not
// the content.
TEST(DecodeRelayConf, MismatchTextNeverQuotesTheValue) {
  // The marker stands at different levels: as a port, inside an array given as key, as a service,
  // inside metrics, as metrics itself and as the whole file.
  const std::string inputs[] = {
      R"({"services":[{"port":"s3cret"}]})",
      R"({"services":[{"key":["s3cret"]}]})",
      R"({"services":["s3cret"]})",
      R"({"metrics":{"ip":["s3cret"]}})",
      R"({"metrics":"s3cret"})",
      R"("s3cret")",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Config out;
    Error err = decode_relay_conf(input, &out);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
  }
}

// A syntax fault in or around a key names its offset but not the offending byte, which would be
// a byte of the key: inside a string, and anywhere inside an object or array, where a key
// written without its quotes (or with a stray quote in it) puts its own bytes at the fault.
TEST(DecodeRelayConf, SyntaxFaultInOrAroundAKeyShowsNoByteOfIt) {
  // Z marks the offending byte, or in the control character row the byte right after it. The
  // expected texts contain no Z, so finding one in the error means that input was copied into it.
  // In the unquoted row, {"services":[{"key": takes offsets 0 to 19, which puts the Z at 20.
  const struct {
    std::string input;
    std::string_view text;  // the start of the error text
  } cases[] = {
      {R"({"services":[{"key":"s3\Zret"}]})", "invalid escape character in a string at offset"},
      {R"({"services":[{"key":"s3\u00Zret"}]})", "invalid character in a string at offset"},
      {"{\"services\":[{\"key\":\"s3\x01Zret\"}]}", "raw control character in a string at offset"},
      {R"({"services":[{"key":Zs3cret}]})", "invalid character at offset 20: expected a value"},
      {R"({"services":[{"key":tZue}]})", "invalid character at offset 21: expected 'r' in 'true'"},
      {R"({"services":[{"key":12Zs3}]})", "invalid character at offset 22: expected ',' or '}'"},
      {R"({"services":[{"key":-Zs3}]})", "invalid character at offset 21: expected a digit"},
      {R"({"services":[{"key":"s3"Zret"}]})", "invalid character at offset 24: expected ',' or"},
      {R"({"services":[{"key" Zs3cret}]})", "invalid character at offset 20: expected ':'"},
      {R"({"services":[{"key":"a", Zs3"}]})", "invalid character at offset 25: expected '\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Config out;
    Error err = decode_relay_conf(c.input, &out);
    ASSERT_FALSE(err.ok());
    // Only the beginning is compared, because some rows stop before the offset or in the middle of
    // the expectation. The searches below cover the rest of the text.
    EXPECT_EQ(err.text().substr(0, c.text.size()), c.text);
    EXPECT_EQ(err.text().find('Z'), std::string::npos) << err.text();
    // A control byte might be shown in escaped form, which the search for Z would miss.
    EXPECT_EQ(err.text().find("x01"), std::string::npos) << err.text();
  }
}

// ---------------------------------------------------------------------------------------------
// Where members stand: what a tool needs to point at them in the server's own terms.

TEST(DecodeRelayConf, PlacesOfMembers) {
  // The expected offsets are found by searching this text: find gives the first occurrence, rfind
  // the last. The numbers 1 and 7 used below are the exceptions; they are the offsets of "x" and
  // of the first "services", so the beginning of the text must keep its length.
  const std::string f = R"({"x":1,"services":[{"port":"9","Ip":"a","ip":"b","kye":"k"},null],)"
                        R"("METRICS":{"port":9641,"key":"k","port":null},"services":[{"key":2}]})";
  Config out;
  ConfPlaces at;
  Error err = decode_relay_conf(f, &out, &at);
  EXPECT_EQ(err.text(), "type mismatch at services[0].port: found string, expected int64");
  // A type mismatch is not a syntax fault: the error is set, but the syntax field stays ok and the
  // places are filled.
  EXPECT_TRUE(at.syntax.ok());
  EXPECT_EQ(at.top, json::Kind::kObject);
  EXPECT_EQ(at.top_at, 0u);
  // Holds unknown names of the top level only. "kye" and the "key" inside metrics are listed with
  // the object they stand in.
  ASSERT_EQ(at.unread.size(), 1u);
  EXPECT_EQ(at.unread[0].offset, 1u);
  EXPECT_EQ(at.unread[0].name, "x");
  // Both occurrences are listed here in file order; the repeated "services" does not show up among
  // the repeats checked further down.
  EXPECT_EQ(at.services_members, (std::vector<size_t>{7, f.rfind("\"services\"")}));
  EXPECT_EQ(at.metrics_members, std::vector<size_t>{f.find("\"METRICS\"")});

  // The later "services" is read over the first: one service, whose port and ip stand where
  // the first array gave them and whose key is the later array's (of the wrong type).
  ASSERT_EQ(at.services.size(), 1u);
  const ConfPlaces::Service& s = at.services[0];
  // The last brace before the last "key" opens the later array's element. So the element's
  // position moves to the later array, while port and ip keep their positions in the first.
  EXPECT_EQ(s.element, f.rfind('{', f.rfind("\"key\"")));
  // The position is recorded although the value "9" was refused, so a tool can point at a member
  // of the wrong type.
  EXPECT_EQ(s.port.at, f.find("\"port\""));
  EXPECT_TRUE(s.port.mismatch);
  // The search respects case and skips "Ip", so this is the second spelling, the one whose value
  // won.
  EXPECT_EQ(s.ip.at, f.find("\"ip\""));
  EXPECT_FALSE(s.ip.mismatch);
  EXPECT_EQ(s.key.at, f.rfind("\"key\""));
  EXPECT_TRUE(s.key.mismatch);
  ASSERT_EQ(s.unread.size(), 1u);
  EXPECT_EQ(s.unread[0].name, "kye");
  EXPECT_EQ(s.unread[0].offset, f.find("\"kye\""));

  // In "metrics" a key is no member, and a later null port leaves the earlier one standing.
  ASSERT_TRUE(at.metrics.has_value());
  EXPECT_EQ(at.metrics->at, f.find("\"METRICS\""));
  // Searching with the value included picks the first of the two port members; the second is the
  // null one, which must not move the position.
  EXPECT_EQ(at.metrics->port.at, f.find("\"port\":9641"));
  EXPECT_FALSE(at.metrics->port.mismatch);
  EXPECT_FALSE(at.metrics->ip.at.has_value());
  ASSERT_EQ(at.metrics->unread.size(), 1u);
  EXPECT_EQ(at.metrics->unread[0].name, "key");

  // Repeats in file order: "ip" after "Ip" in the service, "port" after "port" in metrics.
  ASSERT_EQ(at.repeats.size(), 2u);
  EXPECT_EQ(at.repeats[0].offset, f.find("\"ip\""));
  EXPECT_EQ(at.repeats[0].member, "ip");
  EXPECT_FALSE(at.repeats[0].in_metrics);
  EXPECT_EQ(at.repeats[1].offset, f.find("\"port\":null"));
  EXPECT_EQ(at.repeats[1].member, "port");
  EXPECT_TRUE(at.repeats[1].in_metrics);

  // Every mismatch, the first of them the one the error names.
  ASSERT_EQ(at.mismatches.size(), 2u);
  EXPECT_EQ(at.mismatches[0].path, "services[0].port");
  EXPECT_EQ(at.mismatches[0].at, MismatchAt::kMember);
  EXPECT_EQ(at.mismatches[0].member, "port");
  EXPECT_EQ(at.mismatches[0].expected, ConfType::kInt64);
  EXPECT_EQ(at.mismatches[0].offset, f.find("\"port\""));
  EXPECT_EQ(at.mismatches[1].path, "services[0].key");
  EXPECT_EQ(at.mismatches[1].found, json::Kind::kNumber);
  EXPECT_EQ(at.mismatches[1].expected, ConfType::kString);
}

TEST(DecodeRelayConf, PlacesOfASyntaxFault) {
  Config out;
  ConfPlaces at;
  // A leftover from an earlier use of the same object; the decoder has to clear the places even
  // when it fails on syntax.
  at.unread.push_back({3, "stale"});
  Error err = decode_relay_conf(R"({"services":[{"port":1}] x)", &out, &at);
  EXPECT_EQ(at.syntax.kind, json::SyntaxError::Kind::kCharacter);
  // {"services":[{"port":1}] takes offsets 0 to 23 and the space 24, so the stray x is at 25.
  EXPECT_EQ(at.syntax.offset, 25u);
  EXPECT_EQ(err.text(), at.syntax.text());
  EXPECT_TRUE(at.unread.empty());
  // One complete service stands before the fault, but no places are given for a file that cannot
  // be parsed.
  EXPECT_TRUE(at.services.empty());
}

// ---------------------------------------------------------------------------------------------
// Syntax faults: the reader's own error comes back and the target is not touched, even where a
// type mismatch or valid services come before the fault.

TEST(DecodeRelayConf, SyntaxFaultLeavesTargetUntouched) {
  // No expected texts are listed, because each row's error is compared with the reader's own. The
  // row {"services":5,} holds a type mismatch before its trailing comma, and the syntax fault must
  // win.
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"only white space", " \n"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"second object", R"({"services":[{"port":1}]} {})"},
      {"trailing garbage", R"({"services":[{"port":1}]}x)"},
      {"trailing comma in array", R"({"services":[{"port":1},]})"},
      {"trailing comma in object", R"({"services":[{"port":1,}]})"},
      {"comment", "{/* c */}"},
      {"raw control character in string", "{\"services\":[{\"key\":\"a\x01\"}]}"},
      {"unterminated", R"({"services":[{"port":1})"},
      {"mismatch before the fault", R"({"services":5,})"},
      {"form feed is not white space", "\f{}"},
      {"nested one level too deep", R"({"deep":)" + std::string(10000, '[') +
                                        std::string(10000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that damage done by one row cannot hide in or spill over into the
    // next.
    Config out = sentinel_config();
    Error err = decode_relay_conf(c.input, &out);
    ASSERT_FALSE(err.ok());
    json::Document doc;
    // Parses the same bytes directly, to show that the decoder hands the reader's error on without
    // changing it. The default options must give the same limits as the decoder uses, or the
    // nesting row would differ.
    Error reader_err = json::parse(c.input, json::ParseOptions{}, &doc);
    EXPECT_EQ(err.text(), reader_err.text());
    EXPECT_EQ(services_of(out), services_of(sentinel_config()));
  }
}

// ---------------------------------------------------------------------------------------------
// init_relay_conf: reading the file, logging the cause, filling the process-wide config.

class InitRelayConf : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and it returns null on
  // failure. dir_ is set only after it has succeeded; until then it stays empty, and so TearDown
  // has no foreign directory to remove.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay_conf_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config = sentinel_config();
  }
  // Puts the global back to its initial state for whatever test runs next in the process. The
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    config = Config{};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the bytes exactly as given, with no line end translation. The stream is closed when the
  // function returns, so the caller can open the path at once. The check is EXPECT because ASSERT
  // needs a function that returns void.
  std::string write_file(const std::string& name, std::string_view bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(f.good());
    return path;
  }

  std::filesystem::path dir_;
  MemoryLog log_;
};

// Each way loading can fail: one log line with the cause and the error, which is returned, and
// the process-wide config as it was. "{path}" stands for the path that was given.
TEST_F(InitRelayConf, FailuresLogTheirCauseAndLeaveConfigUntouched) {
  // Says how the path is made; the bytes of a row are used only for kWritten.
  enum class Path { kMissing, kEmpty, kDirectory, kWritten };
  struct Case {
    const char* name;
    Path path;
    std::string bytes;  // kWritten: the file's contents
    std::string line;   // the one log line
  };
  // Opening a directory for reading succeeds and only the read fails, hence "read {path}" there
  // and "open {path}" for the missing file. The syntax row does quote its 'x': that byte stands
  // after the top-level object, outside any object or array, where a misplaced key's bytes are not
  // expected.
  const Case kCases[] = {
      {"missing file", Path::kMissing, "",
       "Error reading file: open {path}: No such file or directory"},
      {"empty path", Path::kEmpty, "", "Error reading file: open : No such file or directory"},
      {"directory", Path::kDirectory, "", "Error reading file: read {path}: Is a directory"},
      {"empty file", Path::kWritten, "",
       "Error parsing JSON: unexpected end of input at offset 0: expected a value"},
      {"syntax fault after a valid object", Path::kWritten, R"({"services":[{"port":1}]} x)",
       "Error parsing JSON: invalid character 'x' at offset 26: expected end of input after "
       "the top-level value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path;
    switch (c.path) {
      case Path::kMissing:
        path = (dir_ / "missing.json").string();
        break;
      // The path stays empty, which gives the message "open : No such file or directory" with
      // nothing between the two words.
      case Path::kEmpty:
        break;
      case Path::kDirectory:
        path = dir_.string();
        break;
      case Path::kWritten:
        path = write_file("conf.json", c.bytes);
        break;
    }
    std::string want = c.line;
    // Rows for JSON errors have no placeholder and are used as they stand. The 6 is the length of
    // "{path}".
    if (const size_t at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, path);
    }
    // Each row needs its own log, since the check below expects exactly one line and the fixture's
    // log would collect the lines of all rows.
    MemoryLog log;
    Error err = init_relay_conf(path, log);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(log.lines(), std::vector<std::string>{want});
    // Cuts the line after its first ": ", which ends the cause. What remains must be the returned
    // error, so for the empty path it is "open : No such file or directory".
    EXPECT_EQ(want.substr(want.find(": ") + 2), err.text());
    EXPECT_EQ(services_of(config), services_of(sentinel_config()));
  }
}

// A successful load writes no log line at all, which is a stronger demand than a line without the
// key. The sentinel service from SetUp must be gone and the file's two services stand in its
// place, the empty ip included.
TEST_F(InitRelayConf, LoadsValidFileWithoutLoggingTheKey) {
  std::string path = write_file(
      "ok.json",
      "{\n  \"services\": [\n    {\"port\": 9000, \"ip\": \"127.0.0.1\", \"key\": \"s3cret\"},\n"
      "    {\"port\": 9001, \"ip\": \"\", \"key\": \"other\"}\n  ]\n}\n");
  Error err = init_relay_conf(path, log_);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(services_of(config),
            (std::vector<Service>{{9000, "127.0.0.1", "s3cret"}, {9001, "", "other"}}));
  EXPECT_TRUE(log_.lines().empty());
}

// The first service's key is a valid string and is decoded before its port fails, so the decoder
// has already held the marker when it builds the error. The second key's mismatch comes later in
// the file and adds no line of its own.
TEST_F(InitRelayConf, TypeMismatchLineNeverHoldsTheKey) {
  std::string path =
      write_file("bad.json", R"({"services":[{"key":"s3cret","port":"s3cret"},{"key":["s3cret"]}]})");
  Error err = init_relay_conf(path, log_);
  ASSERT_FALSE(err.ok());
  std::vector<std::string> lines = log_.lines();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Error parsing JSON: type mismatch at services[0].port: found string, "
                       "expected int64"});
  // Checked apart from the exact text above, so the rule still holds if that wording is changed.
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

}  // namespace
