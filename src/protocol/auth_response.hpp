// Writing an auth response: the marker byte 0xFF, then the JSON text of a RelayAuthResponse
// with the members "cmd", "result", "descript" in that order and no white space.
#pragma once

#include <string>

#include "protocol/auth.hpp"

// Appends the JSON text of `resp` to `out`.
void write_auth_response_json(const RelayAuthResponse& resp, std::string* out);

// The whole datagram: 0xFF followed by the JSON text.
std::string encode_auth_response(const RelayAuthResponse& resp);
