// Writing an auth response: the marker byte 0xFF, then the JSON text of a RelayAuthResponse
// with the members "cmd", "result", "descript" in that order and no white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/auth.hpp"

// Appends the JSON text of `resp` to `out`.
void write_auth_response_json(const RelayAuthResponse& resp, std::string* out);

// The whole datagram: 0xFF followed by the JSON text.
std::string encode_auth_response(const RelayAuthResponse& resp);

// The datagram for one of the answers of kAuthResults (a code with its own description), built
// once and kept for the life of the process; nullptr for any other pair.
const std::string* prebuilt_auth_response(int64_t result, std::string_view desc);
