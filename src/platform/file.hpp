// Reading a whole file into memory by its path, and who else may use a file that holds keys.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error.hpp"

// Reads the file at `path` (used unchanged; relative to the working directory) into `out`.
// Errors name the failed step, the path and the system's reason:
// "open PATH: No such file or directory", "read PATH: Is a directory".
Error read_file(const std::string& path, std::string* out);

// What a file's permission bits allow group and others: a file that holds keys is for its owner
// alone (mode 0600). Read by others, the keys leak; written by others, a key or an address of
// their choosing takes the place of the owner's, which is as bad. So both count (mask 066), and
// reading, the worse, is named first.
enum class OthersAccess { kNone, kRead, kWrite };
OthersAccess others_access(mode_t mode);
