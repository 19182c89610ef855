// Fuzz target: what relay-client reads from outside, the network and the command line.
//
// Input format: the first byte picks the part; the rest is its input.
//   'a' (or any byte not below): a datagram from the relay's address, as the client's receive
//       path sorts it: zero-length (a keepalive), data, or a control datagram read as an auth
//       response. Hostile and spoofed answers arrive here.
//   'o': a command line, the arguments separated by zero bytes, read by parse_options.
//   'r', 's', 'd': a text for parse_rate, parse_seconds or parse_address alone.
//
// Checks besides "no crash":
//   - an auth response that reads has cmd 2 behind it; written back in the relay's form it
//     reads back to the same result and description; explain_result always has words;
//   - the platform's display rule (append_shown, quoted) gives printable ASCII only for any
//     text (nothing a peer sends can reach the terminal as a control byte);
//   - an accepted command line is consistent: help, version or a mode; a probe has no ID, room
//     or key file; --stdio and --bridge have valid UTF-8 IDs and rooms; --deliver is a loopback
//     address and only with --bridge; --rate only with --stdio; timeout above 0, retries at
//     most 100; parsing the same arguments again gives the same result;
//   - the auth request built from accepted options reads back as JSON with the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth_messages.hpp"
#include "client_options.hpp"
#include "fuzz_support.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/json_write.hpp"
#include "platform/utf8.hpp"

using namespace relay_client;

namespace {

void check_printable(std::string_view shown, std::string_view what) {
  for (const char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    fuzz_check(u >= 0x20 && u < 0x7F, std::string(what) + ": a byte that is not printable");
  }
}

void fuzz_datagram(std::string_view datagram) {
  std::string shown;
  append_shown(datagram, '\0', &shown);
  check_printable(shown, "append_shown");
  check_printable(quoted(datagram), "quoted");
  if (datagram.empty() || datagram.front() != kControlMarker) return;  // keepalive or data
  AuthResponse answer;
  if (!parse_auth_response(datagram, &answer).ok()) return;
  fuzz_check(!explain_result(answer.result).empty(), "explain_result: no words");
  check_printable(quoted(answer.description), "quoted description");
  fuzz_check(is_valid_utf8(answer.description), "description: not UTF-8 after reading");

  std::string again(1, kControlMarker);
  again += "{\"cmd\":2,\"result\":" + std::to_string(answer.result) + ",\"descript\":";
  json::append_string(answer.description, &again);
  again += "}";
  AuthResponse back;
  fuzz_check(parse_auth_response(again, &back).ok(), "written back: does not read");
  fuzz_check(back.result == answer.result, "written back: another result");
  fuzz_check(back.description == answer.description, "written back: another description");
}

std::string summary(const ClientOptions& o) {
  return o.server.text() + "|" + o.id + "|" + o.room + "|" + std::to_string(o.type) + "|" +
         o.key_file + "|" + std::to_string(static_cast<int>(o.mode)) + "|" +
         std::to_string(o.raw) + std::to_string(o.help) + std::to_string(o.version) + "|" +
         std::to_string(o.bridge_port) + "|" + (o.deliver ? o.deliver->text() : "-") + "|" +
         std::to_string(o.keepalive.count()) + "|" + std::to_string(o.reauth.count()) + "|" +
         std::to_string(o.timeout.count()) + "|" + std::to_string(o.retries) + "|" +
         std::to_string(o.rate.per_second) + std::to_string(o.rate.bytes);
}

void fuzz_options(std::string_view input) {
  std::vector<std::string_view> args;
  while (!input.empty()) {
    const size_t zero = input.find('\0');
    args.push_back(input.substr(0, zero));
    if (zero == std::string_view::npos) break;
    input.remove_prefix(zero + 1);
  }
  ClientOptions o;
  const Error err = parse_options(args, &o);
  ClientOptions o2;
  const Error err2 = parse_options(args, &o2);
  fuzz_check(err.ok() == err2.ok() && err.text() == err2.text(), "options: not deterministic");
  if (!err.ok()) {
    fuzz_check(!err.text().empty(), "options: a refusal without words");
    return;
  }
  fuzz_check(summary(o) == summary(o2), "options: not deterministic");
  if (o.help || o.version) return;
  fuzz_check(o.mode != Mode::kNone, "options: accepted without a mode");
  fuzz_check(o.timeout.count() > 0, "options: timeout 0");
  fuzz_check(o.retries >= 0 && o.retries <= 100, "options: retries out of range");
  fuzz_check(!o.deliver || (o.mode == Mode::kBridge && (o.deliver->ip_host() >> 24) == 127),
             "options: --deliver off loopback or without --bridge");
  fuzz_check(o.rate.per_second == 0 || o.mode == Mode::kStdio, "options: --rate without --stdio");
  if (o.mode == Mode::kProbe) {
    fuzz_check(o.id.empty() && o.room.empty() && o.key_file.empty(),
               "options: a probe with an ID, a room or a key file");
    return;
  }
  fuzz_check(is_valid_utf8(o.id) && is_valid_utf8(o.room), "options: ID or room not UTF-8");

  // The auth request carries the texts as they were given.
  const std::string request =
      build_auth_request({.id = o.id, .key = "k", .room = o.room, .type = o.type});
  json::Document doc;
  fuzz_check(json::parse(std::string_view(request).substr(1), json::ParseOptions{}, &doc).ok(),
             "auth request: not JSON");
  bool saw_id = false;
  bool saw_room = false;
  const json::Node& root = doc.node(json::Document::kRoot);
  for (uint32_t i = json::Document::first_child(json::Document::kRoot); i < root.end;
       i = doc.next_sibling(i)) {
    if (doc.name(i) == "id") saw_id = doc.text(i) == o.id;
    if (doc.name(i) == "roomid") saw_room = doc.text(i) == o.room;
  }
  fuzz_check(saw_id && saw_room, "auth request: ID or room changed on the way");
}

void fuzz_values(char which, std::string_view text) {
  if (which == 'r') {
    Rate r;
    if (parse_rate(text, &r).ok()) fuzz_check(r.per_second >= 0, "rate: negative");
  } else if (which == 's') {
    std::chrono::milliseconds ms{-1};
    if (parse_seconds("--t", text, std::chrono::hours(24), &ms).ok()) {
      fuzz_check(ms.count() >= 0 && ms <= std::chrono::hours(24), "seconds: out of range");
    }
  } else {
    NodeAddr a;
    if (parse_address("--d", text, &a).ok()) {
      NodeAddr b;
      fuzz_check(parse_address("--d", a.text(), &b).ok() && a == b,
                 "address: its own text does not read back");
      fuzz_check(a.port_host() != 0, "address: port 0");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<char>(data[0])) {
    case 'o':
      fuzz_options(input);
      break;
    case 'r':
    case 's':
    case 'd':
      fuzz_values(static_cast<char>(data[0]), input);
      break;
    default:
      fuzz_datagram(input);
      break;
  }
  return 0;
}
