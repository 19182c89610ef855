// Helpers shared by the fuzz targets: a strict UTF-8 check, a JSON writer for a parsed tape, and
// a tape comparison. Written for the fuzz targets only; the server has no use for them.
//
// A failed check calls fuzz_fail, which prints what went wrong and aborts, so that libFuzzer
// records the input as a crash.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

[[noreturn]] inline void fuzz_fail(std::string_view what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void fuzz_check(bool ok, std::string_view what) {
  if (!ok) fuzz_fail(what);
}

// True when `s` is well-formed UTF-8: no overlong form, no encoded surrogate, nothing above
// U+10FFFF, no truncated sequence. U+0000 is allowed.
inline bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// How the writer spells strings and numbers. Both spellings must read back to the same tape.
struct WriteStyle {
  bool escape_non_ascii = false;  // every non-ASCII character as \u escapes (pairs above U+FFFF)
  bool shortest_numbers = false;  // finite numbers in their shortest round-trip form
};

// Rewrites texts on the way out: called with the node index and the decoded text, returns the
// text to write. Used to change some texts while keeping the rest of the document as it was.
using TextMap = std::string (*)(const json::Document& doc, uint32_t node, std::string_view text,
                                bool is_name, void* ctx);

namespace fuzz_detail {

inline void put_u_escape(uint32_t unit, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

// `s` is valid UTF-8.
inline void put_string(std::string_view s, const WriteStyle& style, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        put_u_escape(c, out);
      } else {
        out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (!style.escape_non_ascii) {
      out->append(s.substr(i, len));
      i += len;
      continue;
    }
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_u_escape(0xD800 + (cp >> 10), out);
      put_u_escape(0xDC00 + (cp & 0x3FF), out);
    } else {
      put_u_escape(cp, out);
    }
    i += len;
  }
  out->push_back('"');
}

inline void put_number(const json::Document& doc, uint32_t i, const WriteStyle& style,
                       std::string* out) {
  double v = doc.node(i).number;
  if (style.shortest_numbers && v - v == 0) {  // finite
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, static_cast<size_t>(res.ptr - buf));
  } else {
    out->append(doc.text(i));
  }
}

}  // namespace fuzz_detail

// Writes the document as JSON text. Walks the tape without recursion, so any depth the reader
// accepted can be written back.
inline std::string write_json(const json::Document& doc, const WriteStyle& style,
                              TextMap map = nullptr, void* ctx = nullptr) {
  using fuzz_detail::put_number;
  using fuzz_detail::put_string;
  std::string out;
  struct Open {
    uint32_t end;
    bool object;
    bool first;
  };
  std::vector<Open> stack;
  auto text_of = [&](uint32_t i, std::string_view t, bool is_name) {
    return map != nullptr ? map(doc, i, t, is_name, ctx) : std::string(t);
  };
  for (uint32_t i = 0; i < doc.size(); ++i) {
    while (!stack.empty() && stack.back().end <= i) {
      out.push_back(stack.back().object ? '}' : ']');
      stack.pop_back();
    }
    if (!stack.empty()) {
      if (!stack.back().first) out.push_back(',');
      stack.back().first = false;
      if (stack.back().object) {
        put_string(text_of(i, doc.name(i), true), style, &out);
        out.push_back(':');
      }
    }
    const json::Node& n = doc.node(i);
    switch (n.kind) {
      case json::Kind::kNull:
        out.append("null");
        break;
      case json::Kind::kFalse:
        out.append("false");
        break;
      case json::Kind::kTrue:
        out.append("true");
        break;
      case json::Kind::kNumber:
        put_number(doc, i, style, &out);
        break;
      case json::Kind::kString:
        put_string(text_of(i, doc.text(i), false), style, &out);
        break;
      case json::Kind::kArray:
      case json::Kind::kObject:
        out.push_back(n.kind == json::Kind::kObject ? '{' : '[');
        stack.push_back(Open{n.end, n.kind == json::Kind::kObject, true});
        break;
    }
  }
  while (!stack.empty()) {
    out.push_back(stack.back().object ? '}' : ']');
    stack.pop_back();
  }
  return out;
}

// Compares two tapes node by node. `offset` shifts b's indices (b may hold a as a subtree that
// starts at node `offset`). Literal number texts are compared only when `literals` is set;
// numbers are always compared by their bits, so -0 and 0 differ.
inline void check_same_tape(const json::Document& a, const json::Document& b, uint32_t offset,
                            bool literals, std::string_view what) {
  std::string prefix(what);
  fuzz_check(b.size() >= a.size() + offset, prefix + ": node count");
  for (uint32_t i = 0; i < a.size(); ++i) {
    const json::Node& x = a.node(i);
    const json::Node& y = b.node(i + offset);
    fuzz_check(x.kind == y.kind, prefix + ": kind");
    fuzz_check(x.end + offset == y.end, prefix + ": subtree end");
    fuzz_check(x.count == y.count, prefix + ": child count");
    if (i > 0) fuzz_check(a.name(i) == b.name(i + offset), prefix + ": member name");
    if (x.kind == json::Kind::kString) {
      fuzz_check(a.text(i) == b.text(i + offset), prefix + ": string text");
    }
    if (x.kind == json::Kind::kNumber) {
      fuzz_check(std::bit_cast<uint64_t>(x.number) == std::bit_cast<uint64_t>(y.number),
                 prefix + ": number value");
      if (literals) fuzz_check(a.text(i) == b.text(i + offset), prefix + ": number literal");
    }
  }
}
