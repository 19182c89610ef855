// Messages for the person running the client: one line each on standard error, prefixed with
// the program's name, written with one write so that lines never mix with other output.
#pragma once

#include <string_view>

namespace relay_client {

void say(std::string_view line);

}  // namespace relay_client
