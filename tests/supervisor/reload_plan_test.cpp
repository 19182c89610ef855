// The plan of a reload as a table: the running services against a new file's, by (address,
// port), with the key deciding between unchanged and re-keyed.
#include "supervisor/reload_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Match = ReloadPlan::Match;

RunningService run(const char* ip, int64_t port, const char* key, bool alive = true) {
  return {ip, port, key, alive};
}
RelayConf want(const char* ip, int64_t port, const char* key) { return {port, ip, key}; }

TEST(PlanReload, ComparesByAddressAndPort) {
  struct Case {
    const char* name;
    std::vector<RunningService> running;
    std::vector<RelayConf> wanted;
    std::vector<Match> unchanged, rekeyed, retried;
    std::vector<size_t> removed, added;
    std::optional<size_t> duplicate;
  } const cases[] = {
      {"the same file", {run("a", 1, "k"), run("a", 2, "k")}, {want("a", 1, "k"), want("a", 2, "k")},
       {{0, 0}, {1, 1}}, {}, {}, {}, {}, std::nullopt},
      {"another order is no change", {run("a", 1, "k"), run("a", 2, "k")},
       {want("a", 2, "k"), want("a", 1, "k")}, {{1, 0}, {0, 1}}, {}, {}, {}, {}, std::nullopt},
      {"a new key", {run("a", 1, "k")}, {want("a", 1, "K")}, {}, {{0, 0}}, {}, {}, {},
       std::nullopt},
      {"added and removed", {run("a", 1, "k"), run("a", 2, "k")},
       {want("a", 2, "k"), want("a", 3, "k")}, {{1, 0}}, {}, {}, {0}, {1}, std::nullopt},
      {"a new port is removed, then added", {run("a", 1, "k")}, {want("a", 9, "k")}, {}, {}, {},
       {0}, {0}, std::nullopt},
      {"a new address text likewise", {run("127.0.0.1", 1, "k")}, {want("0.0.0.0", 1, "k")}, {},
       {}, {}, {0}, {0}, std::nullopt},
      {"a stopped worker is started again, with the new key", {run("a", 1, "k", false)},
       {want("a", 1, "K")}, {}, {}, {{0, 0}}, {}, {}, std::nullopt},
      {"a pair run twice: the live one stays, the other goes",
       {run("a", 1, "k", false), run("a", 1, "k")}, {want("a", 1, "k")}, {{1, 0}}, {}, {}, {0},
       {}, std::nullopt},
      {"no service left", {run("a", 1, "k")}, {}, {}, {}, {}, {0}, {}, std::nullopt},
      {"a pair listed twice refuses the file", {run("a", 1, "k")},
       {want("a", 1, "k"), want("b", 1, "k"), want("a", 1, "x")}, {}, {}, {}, {}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReloadPlan p = plan_reload(c.running, c.wanted);
    EXPECT_EQ(p.duplicate, c.duplicate);
    if (c.duplicate) continue;
    EXPECT_EQ(p.unchanged, c.unchanged);
    EXPECT_EQ(p.rekeyed, c.rekeyed);
    EXPECT_EQ(p.retried, c.retried);
    EXPECT_EQ(p.removed, c.removed);
    EXPECT_EQ(p.added, c.added);
  }
}

}  // namespace
