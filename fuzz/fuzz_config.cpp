// Fuzz target: decoding a configuration file from arbitrary bytes.
//
// Checked for every input:
//   - a syntax fault leaves the configuration exactly as it was (the reader validates the whole
//     input before anything is stored);
//   - a type mismatch is reported in the fixed form "type mismatch at PATH: found KIND,
//     expected TYPE", built from the file's member keys and kind names only, so no value from the
//     file (a key above all) can reach the log through it;
//   - a successful decode yields as many services as the last "services" member asked for, with
//     texts that are valid UTF-8;
//   - decoding is deterministic.
#include <cstddef>
#include <cstdint>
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

bool consume_one_of(std::string_view* s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (consume(s, w)) return true;
  }
  return false;
}

bool consume_digits(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  s->remove_prefix(n);
  return n > 0;
}

// "type mismatch at PATH: found KIND, expected TYPE" with PATH one of "(top level)", "services",
// "services[N]", "services[N].port|ip|key", "reload", "version" or "offload".
bool is_mismatch_text(std::string_view s) {
  if (!consume(&s, "type mismatch at ")) return false;
  if (!consume(&s, "(top level)") && !consume_one_of(&s, {"reload", "version", "offload"})) {
    if (!consume(&s, "services")) return false;
    if (consume(&s, "[")) {
      if (!consume_digits(&s) || !consume(&s, "]")) return false;
      if (consume(&s, ".") && !consume_one_of(&s, {"port", "ip", "key"})) return false;
    }
  }
  if (!consume(&s, ": found ")) return false;
  if (!consume_one_of(&s, {"null", "bool", "number", "string", "array", "object"})) return false;
  if (!consume(&s, ", expected ")) return false;
  if (!consume_one_of(&s, {"object", "array", "int64", "string", "bool"})) return false;
  return s.empty();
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
