#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace relay_client {

void say(std::string_view line) {
  std::string out = "relay-client: ";
  out += line;
  out.push_back('\n');
  write_all(STDERR_FILENO, out);  // nowhere left to report a failure to
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace relay_client
