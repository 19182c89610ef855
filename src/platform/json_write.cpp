/*
 * Walks the text one UTF-8 sequence at a time, with utf8_sequence_length setting each step, and
 * appends to whatever the caller's string already holds.
 */
#include "platform/json_write.hpp"

#include "platform/utf8.hpp"

namespace json {

void append_string(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    const size_t len = utf8_sequence_length(s);
    if (len == 0) {
      // Only one byte is dropped, so decoding resumes at the very next byte and a bad byte cannot
      // swallow valid text after it.
      out->append("\\ufffd");
      s.remove_prefix(1);
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            // The value is below 0x40 here, so two hex digits suffice: '<' is 0x3C and gives 3,
            // then c.
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
    } else if (s.substr(0, len) == "\xE2\x80\xA8") {
      out->append("\\u2028");
    } else if (s.substr(0, len) == "\xE2\x80\xA9") {
      out->append("\\u2029");
    } else {
      out->append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out->push_back('"');
}

}  // namespace json
