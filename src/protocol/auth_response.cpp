/*
 * Builds an auth response by appending to a single string, marker byte first and JSON after it,
 * and keeps the fixed answers encoded in a table indexed by result code.
 */
#include "protocol/auth_response.hpp"

#include <array>

#include "platform/json_write.hpp"

void write_auth_response_json(const RelayAuthResponse& resp, std::string* out) {
  out->append("{\"cmd\":");
  out->append(std::to_string(resp.CMD));
  out->append(",\"result\":");
  out->append(std::to_string(resp.Result));
  out->append(",\"descript\":");
  // The quotes around the description come from this call; the two numbers need none.
  json::append_string(resp.Desc, out);
  out->push_back('}');
}

std::string encode_auth_response(const RelayAuthResponse& resp) {
  std::string datagram(1, static_cast<char>(RELAY_MARKER));
  write_auth_response_json(resp, &datagram);
  return datagram;
}

const std::string* prebuilt_auth_response(int64_t result, std::string_view desc) {
  // Built on first use by the same writer as any other response, so they cannot differ.
  static const std::array<std::string, kAuthResultCount> kDatagrams = [] {
    std::array<std::string, kAuthResultCount> out;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = encode_auth_response(RelayAuthResponse{
          RELAY_AUTH_RESPONSE, kAuthResults[i].code, std::string(kAuthResults[i].description)});
    }
    return out;
  }();
  // The range check guards the index below: code 9 has an empty description, so with an empty
  // `desc` the comparison alone would let it through.
  if (!is_auth_result(result) || auth_description(result) != desc) return nullptr;
  return &kDatagrams[static_cast<size_t>(result)];
}
