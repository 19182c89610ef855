#include "console.hpp"

#include <unistd.h>

#include <string>

#include "platform/fd_io.hpp"

namespace relay_client {

void say(std::string_view line) {
  std::string out = "relay-client: ";
  out += line;
  out.push_back('\n');
  static_cast<void>(write_all(STDERR_FILENO, out));  // nowhere left to report a failure to
}

}  // namespace relay_client
