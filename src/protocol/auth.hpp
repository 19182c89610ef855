// Control datagrams: the marker byte 0xFF followed by a JSON text.
//
// A node sends an auth request to join a service's room; the service answers every control
// datagram that it handles with exactly one auth response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

// The first byte 0xFF marks a control datagram; every other datagram is data.
inline constexpr uint8_t RELAY_MARKER = 0xFF;

// The relay reads at most this many bytes of any datagram, marker byte included: a longer one
// is cut to its first RELAY_DATAGRAM_MAX bytes on receipt.
inline constexpr size_t RELAY_DATAGRAM_MAX = 1500;

// Commands.
inline constexpr int64_t RELAY_AUTH_REQUEST = 1;
inline constexpr int64_t RELAY_AUTH_RESPONSE = 2;

// Node types; carried into the node table and the log, never tested.
inline constexpr int64_t RELAY_PRODUCT = 1;
inline constexpr int64_t RELAY_CONSUME = 2;

// Result codes. Each has one description, in kAuthResults below.
inline constexpr int64_t RELAY_RESULT_SUCCESS = 0;
inline constexpr int64_t RELAY_RESULT_PARSE_FAILED = 1;
inline constexpr int64_t RELAY_RESULT_KEY_FAILED = 2;
inline constexpr int64_t RELAY_RESULT_FULL = 3;

// The result codes an auth response carries and the description that goes with each: the only
// place either is written. The answers (protocol/auth_response.hpp), the descriptions
// (auth_description) and the "result" label of the metrics (relay/service_counters.hpp) all
// come from it. Row i holds code i.
struct AuthResult {
  int64_t code;
  std::string_view description;
};
inline constexpr AuthResult kAuthResults[] = {
    {RELAY_RESULT_SUCCESS, "success"},
    {RELAY_RESULT_PARSE_FAILED, "parse auth request failed"},
    {RELAY_RESULT_KEY_FAILED, "check secret key failed"},
    {RELAY_RESULT_FULL, "reached maximum capacity(2)"},
};
inline constexpr size_t kAuthResultCount = std::size(kAuthResults);
static_assert([] {
  for (size_t i = 0; i < kAuthResultCount; ++i) {
    if (kAuthResults[i].code != static_cast<int64_t>(i)) return false;
  }
  return true;
}());

// True for a code in kAuthResults.
constexpr bool is_auth_result(int64_t code) {
  return code >= 0 && static_cast<size_t>(code) < kAuthResultCount;
}

// The description that goes with a result code ("success", ...); empty for an unknown code.
constexpr std::string_view auth_description(int64_t code) {
  return is_auth_result(code) ? kAuthResults[code].description : std::string_view();
}

// A decoded auth request. Each request gets a fresh one; a member the request does not supply
// stays 0 or empty. Texts are copies with explicit length and may hold zero bytes.
struct RelayAuthRequest {
  int64_t CMD = 0;
  std::string ID;
  std::string Key;  // the key the node presents; never logged
  std::string RoomID;
  int64_t Type = 0;
};

struct RelayAuthResponse {
  int64_t CMD = RELAY_AUTH_RESPONSE;
  int64_t Result = 0;
  std::string Desc;
};
