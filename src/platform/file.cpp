#include "platform/file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

Error read_file(const std::string& path, std::string* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno("open " + path, errno);

  // A file larger than the memory the process may have is a failure to read it (ENOMEM), not
  // an exception: its size is taken at once where the system tells it, and growing beyond that
  // is caught.
  std::string data;
  char buf[64 * 1024];
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      data.reserve(static_cast<size_t>(st.st_size));
    }
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Error::from_errno("read " + path, err);
      }
      if (r == 0) break;
      data.append(buf, static_cast<size_t>(r));
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    std::string().swap(data);  // give the memory back before the error text is made
    return Error::from_errno("read " + path, ENOMEM);
  }
  ::close(fd);
  *out = std::move(data);
  return Error();
}

OthersAccess others_access(mode_t mode) {
  // Tested first, so mode 0666 gives kRead and 0620 gives kWrite.
  if ((mode & (S_IRGRP | S_IROTH)) != 0) return OthersAccess::kRead;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return OthersAccess::kWrite;
  return OthersAccess::kNone;
}
