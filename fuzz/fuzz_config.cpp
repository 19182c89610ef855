// Fuzz target: decoding a configuration file from arbitrary bytes.
//
// Checked for every input:
//   - a syntax fault leaves the configuration exactly as it was (the reader validates the whole
//     input before anything is stored);
//   - a type mismatch is reported in the fixed form "type mismatch at PATH: found KIND,
//     expected TYPE", built from the reader's member keys (its member tables) and kind names
//     only, so no value from the file (a key above all) can reach the log through it;
//   - a successful decode yields as many services as the last "services" member asked for, with
//     texts that are valid UTF-8;
//   - decoding is deterministic.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/name_fold.hpp"

namespace {

bool same_config(const Config& a, const Config& b) {
  if (a.Services.size() != b.Services.size()) return false;
  for (size_t i = 0; i < a.Services.size(); ++i) {
    const RelayConf& x = a.Services[i];
    const RelayConf& y = b.Services[i];
    if (x.Port != y.Port || x.IP != y.IP || x.RelayKey != y.RelayKey) return false;
  }
  return true;
}

bool consume(std::string_view* s, std::string_view prefix) {
  if (!s->starts_with(prefix)) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// The text up to the first of `stops` (all of it when none stands there), taken off `s`.
std::string_view take_until(std::string_view* s, std::string_view stops) {
  const std::string_view head = s->substr(0, s->find_first_of(stops));
  s->remove_prefix(head.size());
  return head;
}

bool consume_digits(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  s->remove_prefix(n);
  return n > 0;
}

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The members a mismatch path may name below a top-level member: the reader's own tables, so
// a member added there is known here too. "services" holds an array of objects, "metrics" an
// object; a top-level member with no entry is a value of its own.
struct Nested {
  std::string_view top;
  bool elements;  // an array: "TOP[N]", then "TOP[N].MEMBER"; else "TOP.MEMBER"
  std::span<const std::string_view> members;
};
constexpr Nested kNested[] = {
    {"services", true, kServiceMembers},
    {"metrics", false, kMetricsMembers},
};

// PATH is "(top level)", a top-level member's key (kTopMembers), or a key below it as kNested
// says, always the reader's own key, never the file's spelling.
bool is_mismatch_path(std::string_view path) {
  if (path == "(top level)") return true;
  const std::string_view top = take_until(&path, "[.");
  if (!one_of(top, kTopMembers)) return false;
  if (path.empty()) return true;
  const Nested* nested = nullptr;
  for (const Nested& n : kNested) {
    if (n.top == top) nested = &n;
  }
  if (nested == nullptr) return false;
  if (nested->elements) {
    if (!consume(&path, "[") || !consume_digits(&path) || !consume(&path, "]")) return false;
    if (path.empty()) return true;
  }
  if (!consume(&path, ".")) return false;
  return std::find(nested->members.begin(), nested->members.end(), path) !=
         nested->members.end();
}

// A word of the mismatch text: `name(v)` for some value v of the enumeration (each value has a
// word; anything past the last has none, or `none`).
template <typename Enum, typename Name>
bool names_a_value(std::string_view word, Name name, std::string_view none) {
  for (unsigned v = 0; v < 256; ++v) {
    const std::string_view w = name(static_cast<Enum>(v));
    if (!w.empty() && w != none && w == word) return true;
  }
  return false;
}

// "type mismatch at PATH: found KIND, expected TYPE": KIND a JSON kind's name, TYPE one the
// reader expects (conf_type_name).
bool is_mismatch_text(std::string_view s) {
  if (!consume(&s, "type mismatch at ")) return false;
  const size_t found_at = s.find(": found ");
  if (found_at == std::string_view::npos || !is_mismatch_path(s.substr(0, found_at))) return false;
  s.remove_prefix(found_at + std::string_view(": found ").size());
  const size_t expected_at = s.find(", expected ");
  if (expected_at == std::string_view::npos) return false;
  if (!names_a_value<json::Kind>(s.substr(0, expected_at), json::kind_name, "unknown")) {
    return false;
  }
  s.remove_prefix(expected_at + std::string_view(", expected ").size());
  return names_a_value<ConfType>(s, conf_type_name, {});
}

// The length the list of services must have after a successful decode: each "services" member
// of the top-level object, in order, replaces the length (null empties the list).
size_t expected_service_count(const json::Document& doc) {
  const json::Node& root = doc.node(json::Document::kRoot);
  if (root.kind != json::Kind::kObject) return 0;
  size_t count = 0;
  for (uint32_t c = json::Document::first_child(0); c < root.end; c = doc.next_sibling(c)) {
    if (doc.name(c) != "services" && !equal_fold_ascii(doc.name(c), "services")) continue;
    const json::Node& n = doc.node(c);
    count = n.kind == json::Kind::kArray ? n.count : 0;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Decode over a configuration that already holds something, to see what a fault leaves.
  Config sentinel;
  sentinel.Services.push_back(RelayConf{4242, "192.0.2.1", "sentinel"});
  Config over = sentinel;
  Error err = decode_relay_conf(input, &over);

  json::Document doc;
  bool well_formed = json::parse(input, json::ParseOptions{}, &doc).ok();
  if (!well_formed) {
    fuzz_check(!err.ok(), "a syntax fault was accepted");
    fuzz_check(same_config(over, sentinel), "a syntax fault changed the configuration");
    fuzz_check(!err.text().starts_with("type mismatch"), "a syntax fault called a mismatch");
    return 0;
  }

  Config fresh;
  Error fresh_err = decode_relay_conf(input, &fresh);
  fuzz_check(!fresh_err.ok() == !err.ok(),
             "the outcome depends on what the configuration held before");
  Config again;
  Error again_err = decode_relay_conf(input, &again);
  fuzz_check(again_err.text() == fresh_err.text() && same_config(again, fresh),
             "decoding is not deterministic");

  if (!fresh_err.ok()) {
    fuzz_check(is_mismatch_text(fresh_err.text()),
               "a decode error of well-formed JSON is not in the mismatch form");
    return 0;
  }
  fuzz_check(fresh.Services.size() == expected_service_count(doc), "service count");
  for (const RelayConf& s : fresh.Services) {
    fuzz_check(valid_utf8(s.IP) && valid_utf8(s.RelayKey), "service text is not valid UTF-8");
  }
  return 0;
}
