#include "platform/error.hpp"

#include <cstring>

Error Error::from_errno(std::string_view context, int errnum) {
  std::string text(context);
  text += ": ";
  text += std::strerror(errnum);  // strerror is thread-safe in glibc for valid errno values
  return Error(std::move(text), errnum);
}
