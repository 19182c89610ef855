#include "suggest.hpp"

#include <algorithm>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/name_fold.hpp"

namespace relay_conf {

namespace {

// Names that people write for a member when they mean it, too far from its key for the edit
// distance to find.
struct Synonym {
  std::string_view name;
  std::string_view key;
};
constexpr Synonym kSynonyms[] = {
    {"addr", "ip"},      {"address", "ip"},   {"host", "ip"},      {"bind", "ip"},
    {"listen", "ip"},    {"ipv4", "ip"},      {"secret", "key"},   {"password", "key"},
    {"passwd", "key"},   {"token", "key"},    {"secret_key", "key"}, {"udp_port", "port"},
    {"listen_port", "port"},
    // Top level.
    {"auto_reload", "reload"}, {"hot_reload", "reload"}, {"reload_on", "reload"},
    {"watch", "reload"},       {"revision", "version"},  {"config_version", "version"},
    {"fast_path", "offload"},  {"fastpath", "offload"},  {"xdp", "offload"},
    {"ebpf", "offload"},
};

}  // namespace

std::optional<size_t> nearest(std::string_view name, std::span<const std::string_view> known) {
  for (const Synonym& s : kSynonyms) {
    if (equal_fold_ascii(name, s.name)) {
      for (size_t i = 0; i < known.size(); ++i) {
        if (known[i] == s.key) return i;
      }
    }
  }
  std::optional<size_t> best;
  size_t best_d = 3;  // at most two edits, and fewer than the known name's length
  for (size_t i = 0; i < known.size(); ++i) {
    const size_t d = edit_distance(name, known[i]);
    if (d < best_d && d < known[i].size()) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

size_t edit_distance(std::string_view a, std::string_view b) {
  const auto fold = ascii_lower;
  // Three rows of the table suffice for adjacent transpositions.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace relay_conf
