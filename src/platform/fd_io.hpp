// Writing to a file descriptor: the one write-all loop of the project.
#pragma once

#include <string_view>

#include "platform/error.hpp"

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR. On failure the error
// reads "write: reason" and carries the errno; what was written before the failure stays
// written.
Error write_all(int fd, std::string_view bytes);
