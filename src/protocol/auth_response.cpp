#include "protocol/auth_response.hpp"

#include <string_view>

#include "relay/relay_svr.hpp"

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// A JSON string that is safe to embed anywhere: quotes and backslashes escaped, control
// characters and <, >, & as \u00XX, U+2028/U+2029 escaped, invalid bytes as \ufffd.
void write_json_string(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    size_t len = utf8_sequence_length(s);
    if (len == 0) {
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
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
    } else if (len == 3 && s.substr(0, 3) == "\xE2\x80\xA8") {
      out->append("\\u2028");
    } else if (len == 3 && s.substr(0, 3) == "\xE2\x80\xA9") {
      out->append("\\u2029");
    } else {
      out->append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out->push_back('"');
}

}  // namespace

void write_auth_response_json(const RelayAuthResponse& resp, std::string* out) {
  out->append("{\"cmd\":");
  out->append(std::to_string(resp.CMD));
  out->append(",\"result\":");
  out->append(std::to_string(resp.Result));
  out->append(",\"descript\":");
  write_json_string(resp.Desc, out);
  out->push_back('}');
}

std::string encode_auth_response(const RelayAuthResponse& resp) {
  std::string datagram(1, static_cast<char>(RELAY_MARKER));
  write_auth_response_json(resp, &datagram);
  return datagram;
}

void RelaySvr::sendAuthResponse(int64_t ret, std::string_view msg, PacketSocket& c,
                                const NodeAddr& to) {
  RelayAuthResponse resp;
  resp.Result = ret;
  resp.Desc.assign(msg);
  std::string datagram = encode_auth_response(resp);
  // The outcome is not looked at: a lost answer is like any lost UDP datagram, and the node
  // asks again.
  c.send_to(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), to);
}
