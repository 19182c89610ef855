#include "supervisor/reload_plan.hpp"

#include <map>
#include <utility>

ReloadPlan plan_reload(const std::vector<RunningService>& running,
                       const std::vector<RelayConf>& wanted) {
  ReloadPlan plan;
  using Pair = std::pair<std::string, int64_t>;
  std::map<Pair, size_t> first_wanted;
  for (size_t w = 0; w < wanted.size(); ++w) {
    if (!first_wanted.emplace(Pair{wanted[w].IP, wanted[w].Port}, w).second) {
      plan.duplicate = w;
      return plan;
    }
  }
  // Start-up may run one pair twice (the file listed it twice; one of them failed to bind): the
  // one that runs is matched first, the others are removed.
  std::map<Pair, size_t> matched;  // wanted position -> running position, by pair
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t r = 0; r < running.size(); ++r) {
      if (running[r].alive != (pass == 0)) continue;
      const Pair pair{running[r].ip, running[r].port};
      if (first_wanted.count(pair) == 0 || matched.count(pair) != 0) continue;
      matched.emplace(pair, r);
    }
  }
  std::vector<bool> kept(running.size(), false);
  for (size_t w = 0; w < wanted.size(); ++w) {
    const auto m = matched.find(Pair{wanted[w].IP, wanted[w].Port});
    if (m == matched.end()) {
      plan.added.push_back(w);
      continue;
    }
    const size_t r = m->second;
    kept[r] = true;
    const ReloadPlan::Match match{r, w};
    if (!running[r].alive) {
      plan.retried.push_back(match);
    } else if (running[r].key == wanted[w].RelayKey) {
      plan.unchanged.push_back(match);
    } else {
      plan.rekeyed.push_back(match);
    }
  }
  for (size_t r = 0; r < running.size(); ++r) {
    if (!kept[r]) plan.removed.push_back(r);
  }
  return plan;
}
