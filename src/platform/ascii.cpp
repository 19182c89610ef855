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

namespace {
constexpr char kHex[] = "0123456789abcdef";

void append_hex(unsigned char u, std::string* out) {
  out->append("\\x");
  out->push_back(kHex[u >> 4]);
  out->push_back(kHex[u & 0xF]);
}
}  // namespace

void append_line_safe(std::string_view text, std::string* out) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      append_hex(u, out);
    } else {
      out->push_back(c);
    }
  }
}

void append_shown(std::string_view bytes, char quote, std::string* out) {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {  // a NUL `quote` (no quote mark) never matches here
      if (c == '\\' || c == quote) out->push_back('\\');
      out->push_back(c);
    } else {
      append_hex(u, out);
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_shown(text, '"', &out);
  out += '"';
  return out;
}
