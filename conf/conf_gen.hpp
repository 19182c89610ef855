// Generating a configuration: one service per port of a range on one address, each with a
// strong random key of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace relay_conf {

// Random bytes behind each key; 32 bytes (256 bits) written as 43 base64url characters.
inline constexpr size_t kKeyRandomBytes = 32;

struct GenRequest {
  int64_t first_port = 0;
  int64_t last_port = 0;
  std::string ip;  // as the file will give it: four decimal numbers without leading zeros
};

// "A-B" or "A": ports from 1 to 65535, A <= B.
Error parse_port_range(std::string_view text, GenRequest* out);
// An IPv4 address the server binds as it is written: a specific address or 0.0.0.0 (never a
// text that silently binds every address, nor a multicast address). Stored in canonical form.
Error parse_gen_ip(std::string_view text, GenRequest* out);

// A key from the system's random source (getrandom), base64url without padding.
Error random_key(std::string* out);

// The configuration text for `req`, one service a line.
Error generate(const GenRequest& req, std::string* out);

// Creates `path` with mode 0600 and writes `bytes`; refuses a path that exists. A failed write
// removes the file it created.
Error write_new_file(const std::string& path, std::string_view bytes);

}  // namespace relay_conf
