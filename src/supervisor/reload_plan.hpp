// The plan of a reload: the running services compared with a new file's, service by service.
//
// A service is its (address text, port). A running service whose pair is in the new file stays:
// unchanged when its key is the same, re-keyed when not; one whose worker has stopped (its bind
// or a receive failed) is started again (retried), keeping its position. A pair the new file no
// longer has is removed; a pair the running set lacks is added. A new address or port is thus a
// removal and an addition. A pure function: the service set applies the plan (service_set.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

// A running service as the plan sees it.
struct RunningService {
  std::string ip;
  int64_t port = 0;
  std::string key;
  bool alive = false;  // its worker runs (false: it stopped, or its thread never started)
};

struct ReloadPlan {
  struct Match {
    size_t running = 0;  // position in the running list
    size_t wanted = 0;   // position in the new file's list
    friend bool operator==(const Match&, const Match&) = default;
  };
  std::vector<Match> unchanged;
  std::vector<Match> rekeyed;
  std::vector<Match> retried;   // stopped, started again with the new file's key
  std::vector<size_t> removed;  // running positions
  std::vector<size_t> added;    // new file positions, in file order
  // A (address, port) that the new file lists twice: the position of the second. The reload is
  // then refused as a whole.
  std::optional<size_t> duplicate;
};

ReloadPlan plan_reload(const std::vector<RunningService>& running,
                       const std::vector<RelayConf>& wanted);
