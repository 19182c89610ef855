// Where the service key comes from: a file named by --key-file, or else the environment
// variable RELAY_KEY. Never the command line, which every user of the machine can read.
//
// The key is never part of an error text or a warning, so no caller can print it by mistake.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace relay_client {

inline constexpr std::string_view kKeyVariable = "RELAY_KEY";

// The key file's content with one trailing line end ("\n" or "\r\n") dropped, since editors
// and `echo` add one; nothing else is trimmed, because blanks may belong to the key.
std::string key_from_file_content(std::string_view content);

// Loads the key. `key_file` wins when it is not empty; otherwise `env_value` (the value of
// RELAY_KEY, or null when it is unset) is used. A key file that other users may read gives a
// warning in `warning` (empty otherwise), not an error: the key is then already exposed, and
// refusing to run would not hide it. An empty key, from either, is an error.
Error load_key(const std::string& key_file, const char* env_value, std::string* key,
               std::string* warning);

}  // namespace relay_client
