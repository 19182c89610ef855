// Fuzz target: the strict JSON reader on arbitrary bytes.
//
// Beyond "does not crash", every input is checked against properties that any correct reading
// has, each of them a way the reader could go wrong without crashing:
//   - a failed read leaves no document; a successful one is a well-formed tape whose node count
//     and texts stay within what the input can hold;
//   - every decoded text (names and strings) is valid UTF-8;
//   - writing the document back as JSON, in two spellings, and reading that gives the same tape;
//   - white space around the input changes nothing; a zero byte or a second value behind it
//     fails the read; the input as an array element reads as the same subtree;
//   - the depth limit and the refusal of infinite numbers fail exactly the inputs they should;
//   - an object or null reads as an auth request exactly when the plain read succeeds without
//     infinite numbers, and its log rendering does not crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/json_render.hpp"
#include "protocol/auth_decode.hpp"

namespace {

struct Shape {
  uint32_t depth = 0;  // deepest nesting of arrays and objects
  bool has_infinite = false;
};

// Checks the tape's structure and returns its nesting depth. Each node costs at least one byte
// of input ("0", "[]", "\"\"", "null"), and a decoded text is at most three times its source
// (an invalid byte becomes the three bytes of U+FFFD), which bounds what a read may produce.
Shape check_tape(const json::Document& doc, size_t input_size) {
  fuzz_check(!doc.empty(), "a successful read gave an empty document");
  fuzz_check(doc.size() <= input_size, "more nodes than input bytes");
  fuzz_check(doc.node(json::Document::kRoot).end == doc.size(), "root does not span the tape");
  Shape shape;
  std::vector<uint32_t> open;  // ends of the containers enclosing the current node
  for (uint32_t i = 0; i < doc.size(); ++i) {
    while (!open.empty() && open.back() <= i) open.pop_back();
    const json::Node& n = doc.node(i);
    fuzz_check(n.end > i && n.end <= doc.size(), "subtree end out of range");
    if (!open.empty()) fuzz_check(n.end <= open.back(), "subtree leaves its parent");
    bool container = n.kind == json::Kind::kArray || n.kind == json::Kind::kObject;
    if (container) {
      uint32_t children = 0;
      for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc.next_sibling(c)) {
        ++children;
      }
      fuzz_check(children == n.count, "child count does not match the tape");
      open.push_back(n.end);
      if (open.size() > shape.depth) shape.depth = static_cast<uint32_t>(open.size());
    } else {
      fuzz_check(n.end == i + 1, "a scalar has children");
      fuzz_check(n.count == 0, "a scalar counts children");
    }
    fuzz_check(doc.name(i).size() <= 3 * input_size, "name longer than the input allows");
    fuzz_check(valid_utf8(doc.name(i)), "member name is not valid UTF-8");
    if (n.kind == json::Kind::kString) {
      fuzz_check(doc.text(i).size() <= 3 * input_size, "text longer than the input allows");
      fuzz_check(valid_utf8(doc.text(i)), "string is not valid UTF-8");
    }
    if (n.kind == json::Kind::kNumber) {
      fuzz_check(!std::isnan(n.number), "number read as NaN");
      if (std::isinf(n.number)) shape.has_infinite = true;
    }
  }
  // Names belong to object members only.
  for (uint32_t i = 0; i < doc.size(); ++i) {
    const json::Node& n = doc.node(i);
    if (n.kind != json::Kind::kArray) continue;
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc.next_sibling(c)) {
      fuzz_check(doc.name(c).empty(), "array element carries a name");
    }
  }
  return shape;
}

bool parses(std::string_view text, const json::ParseOptions& options, json::Document* doc) {
  Error err = json::parse(text, options, doc);
  if (!err.ok()) {
    fuzz_check(doc->empty(), "a failed read left a document");
    fuzz_check(!err.text().empty(), "a failed read has no description");
    return false;
  }
  return true;
}

void check_round_trip(const json::Document& doc, const WriteStyle& style, std::string_view what) {
  std::string text = write_json(doc, style);
  json::Document again;
  Error err = json::parse(text, json::ParseOptions{}, &again);
  if (!err.ok()) fuzz_fail(std::string(what) + ": written text does not read back: " + err.text());
  fuzz_check(again.size() == doc.size(), std::string(what) + ": node count changed");
  check_same_tape(doc, again, 0, !style.shortest_numbers, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const json::ParseOptions plain;

  json::Document doc;
  bool ok = parses(input, plain, &doc);

  // White space around the value is no part of it.
  {
    std::string padded = " \t\r\n" + std::string(input) + "\n\r\t ";
    json::Document other;
    bool padded_ok = parses(padded, plain, &other);
    fuzz_check(padded_ok == ok, "surrounding white space changed the outcome");
    if (ok) check_same_tape(doc, other, 0, true, "padded");
  }

  if (!ok) {
    // A failed read also fails as an auth request.
    json::Document auth;
    fuzz_check(!read_auth_json(input, &auth).ok(), "auth read accepted bad JSON");
    fuzz_check(auth.empty(), "failed auth read left a document");
    return 0;
  }

  Shape shape = check_tape(doc, size);

  // The same value as the only element of an array: one level deeper, the same subtree.
  {
    std::string wrapped = "[" + std::string(input) + "]";
    json::Document other;
    bool wrapped_ok = parses(wrapped, plain, &other);
    fuzz_check(wrapped_ok == (shape.depth < plain.max_depth), "a valid value is no valid element");
    if (wrapped_ok) {
      fuzz_check(other.node(0).count == 1, "wrapped value became several elements");
      check_same_tape(doc, other, 1, true, "wrapped");
    }
  }

  // Nothing may follow the value: a zero byte or a second value behind it is a fault.
  {
    json::Document other;
    fuzz_check(!parses(std::string(input) + std::string(1, '\0'), plain, &other),
               "a trailing zero byte was accepted");
    fuzz_check(!parses(std::string(input) + " 0", plain, &other),
               "a second value was accepted");
  }

  // Written back and read again, in both spellings, the tape is the same.
  check_round_trip(doc, WriteStyle{}, "round trip");
  check_round_trip(doc, WriteStyle{true, true}, "round trip, escaped and shortest numbers");

  // The depth limit fails exactly the documents nested deeper than it.
  {
    json::ParseOptions shallow;
    shallow.max_depth = shape.depth > 0 ? shape.depth - 1 : 0;
    json::Document other;
    fuzz_check(!parses(input, shallow, &other) || shape.depth == 0,
               "a document deeper than the limit was accepted");
    shallow.max_depth = shape.depth;
    fuzz_check(parses(input, shallow, &other), "a document within the depth limit was refused");
  }

  // Refusing infinite numbers fails exactly the documents that hold one.
  json::ParseOptions strict;
  strict.reject_infinite_numbers = true;
  {
    json::Document other;
    bool strict_ok = parses(input, strict, &other);
    fuzz_check(strict_ok == !shape.has_infinite, "infinite-number refusal disagrees with the tape");
  }

  // As an auth request: objects and null only, then the log rendering.
  json::Kind root = doc.node(json::Document::kRoot).kind;
  json::Document auth;
  bool auth_ok = read_auth_json(input, &auth).ok();
  bool auth_expected =
      !shape.has_infinite && (root == json::Kind::kObject || root == json::Kind::kNull);
  fuzz_check(auth_ok == auth_expected, "auth read outcome disagrees with the plain read");
  if (auth_ok) {
    std::string map = render_auth_map(auth);
    fuzz_check(map.starts_with("map[") && map.ends_with("]"), "map rendering malformed");
  }
  std::string rendered;
  json::render_value(doc, json::Document::kRoot, &rendered);
  if (root == json::Kind::kObject) {
    fuzz_check(rendered.starts_with("map[") && rendered.ends_with("]"), "object rendering");
  }
  return 0;
}
