// What the tests of the command line read beside the program's own interface.
#pragma once

#include <string_view>
#include <vector>

namespace relay_client {

// Every option that parse_options accepts, as the table names it (with its other spellings).
std::vector<std::string_view> option_names();

}  // namespace relay_client
