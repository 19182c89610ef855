// A strict JSON reader (RFC 8259), shared by the configuration file and auth requests.
//
// The input is a byte range of explicit length: a zero byte is a byte like any other, never an
// end. The whole input is validated before a Document is handed out, so a syntax fault anywhere
// yields no value at all.
//
// A Document is a flat list of nodes in document order (a "tape"): a container is followed by
// its children, and `end` of a node is the index one past its whole subtree. Nothing is nested
// as C++ objects, so neither reading nor destroying a deeply nested text recurses, and nesting
// is bounded by ParseOptions::max_depth only.
//
// Texts (strings and member names) are decoded: escapes and surrogate pairs are resolved, and
// each byte that is not part of a valid UTF-8 sequence, and each \u escape of a surrogate without
// its partner, becomes U+FFFD. Decoded texts are always valid UTF-8 and may hold U+0000.
//
// Objects keep every member in document order, duplicates included; what a duplicate means is
// up to the caller (the configuration decodes both in order, the generic map keeps the last).
//
// Numbers keep both their literal text (for integer-only members) and their nearest double,
// read correctly rounded and independent of the locale.
//
// Not thread-safe; a Document is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace json {

enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// The name used for a kind in error texts: "null", "bool", "number", "string", "array", "object".
std::string_view kind_name(Kind kind);

struct Node {
  Kind kind = Kind::kNull;
  uint32_t end = 0;        // index one past this node's subtree; children are (index, end)
  uint32_t count = 0;      // array or object: the number of direct children
  uint32_t name_off = 0;   // value of an object member: its decoded name in the pool
  uint32_t name_len = 0;
  uint32_t text_off = 0;   // string: the decoded text; number: the literal as written
  uint32_t text_len = 0;
  uint32_t src_off = 0;    // byte offset in the input: an object member's name, else the value
  double number = 0;       // number: the nearest double (may be +-inf for a huge literal)
};

class Document {
 public:
  bool empty() const { return nodes_.empty(); }
  static constexpr uint32_t kRoot = 0;
  const Node& node(uint32_t i) const { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }

  // Children of the container at index i: first_child(i) .. node(i).end, stepping with
  // next_sibling.
  static uint32_t first_child(uint32_t i) { return i + 1; }
  uint32_t next_sibling(uint32_t i) const { return nodes_[i].end; }

  std::string_view text(uint32_t i) const {
    return std::string_view(pool_).substr(nodes_[i].text_off, nodes_[i].text_len);
  }
  std::string_view name(uint32_t i) const {
    return std::string_view(pool_).substr(nodes_[i].name_off, nodes_[i].name_len);
  }

 private:
  friend class Reader;
  std::vector<Node> nodes_;
  std::string pool_;  // decoded texts and number literals
};

struct ParseOptions {
  uint32_t max_depth = 10000;          // arrays and objects nested deeper are a syntax fault
  bool reject_infinite_numbers = false;  // a number whose nearest double is infinite fails
};

// Reads `input` as exactly one JSON value surrounded only by JSON white space. On success `out`
// holds the document; on failure `out` is left empty and the error describes the first fault:
// the offending character and what was expected there with its byte offset, or that the input
// ended too early, or that it is nested too deep.
Error parse(std::string_view input, const ParseOptions& options, Document* out);

// The value of a number literal written as an integer (no fraction, no exponent) that fits in
// 64 bits; none otherwise. "1.0" and "1e3" have whole values but are not integers here.
std::optional<int64_t> integer_literal(std::string_view literal);

}  // namespace json
