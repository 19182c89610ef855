// The control datagrams that a node exchanges with a relay service: the auth request it sends
// and the auth response it gets back, and the plain-words reading of a result code.
//
// A control datagram is the marker byte 0xFF followed by JSON text. Building and reading are
// pure functions of their arguments; nothing here touches a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/utf8.hpp"
#include "protocol/auth.hpp"

namespace relay_client {

// The marker byte as it stands at the front of a datagram held in a std::string (whose bytes
// are char, so a comparison with the unsigned RELAY_MARKER would never match).
inline constexpr char kControlMarker = static_cast<char>(RELAY_MARKER);

struct AuthRequest {
  std::string_view id;
  std::string_view key;
  std::string_view room;
  int64_t type = RELAY_PRODUCT;
};

// The marker byte and {"cmd":1,"id":ID,"key":KEY,"roomid":ROOM,"type":TYPE}, without white
// space. Texts are written as JSON strings by the project's one string writer; a byte that is
// not UTF-8 would arrive as U+FFFD, so the texts should be valid UTF-8 (is_valid_utf8).
std::string build_auth_request(const AuthRequest& request);

// The room a node names to empty its own room when the relay keeps an old address of it there
// (see Session): "evict." + ID + "." + 16 hex digits of `random`. A real room named so would
// need that ID and the same 64 random bits, so the switch cannot land in a room in use.
std::string eviction_room(std::string_view id, uint64_t random);

struct AuthResponse {
  int64_t result = -1;
  std::string description;
};

// Reads a whole control datagram, marker byte included, as an auth response: a JSON object
// with "cmd" 2, an integer "result" and a string "descript" (other members are ignored). The
// error says what was wrong with it.
Error parse_auth_response(std::string_view datagram, AuthResponse* out);

// What a result code means for the person running the client, and what to do about it:
// one sentence without the code itself, such as "admitted to the room".
std::string explain_result(int64_t result);

}  // namespace relay_client
