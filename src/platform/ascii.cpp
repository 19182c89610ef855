/*
 * Classifies bytes by ASCII ranges alone, whatever the locale; the quoting builds on an escaper
 * that appends to the caller's string.
 */
#include "platform/ascii.hpp"

#include <charconv>

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint64_t> read_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  // Only digits get here, so from_chars can fail only on a value past 64 bits, such as
  // 18446744073709551616.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

void append_shown(std::string_view bytes, char quote, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    // Plain char may be signed: byte 0xE9 would be negative and index kHex out of bounds;
    // unsigned, it gives \xe9.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {  // a NUL `quote` (no quote mark) never matches here
      if (c == '\\' || c == quote) out->push_back('\\');
      out->push_back(c);
    } else {
      out->append("\\x");
      out->push_back(kHex[u >> 4]);
      out->push_back(kHex[u & 0xF]);
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_shown(text, '"', &out);
  out += '"';
  return out;
}
