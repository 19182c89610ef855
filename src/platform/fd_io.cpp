/*
 * Drops the written prefix from the view after each write, so an empty view makes no system call.
 */
#include "platform/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

Error write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}
