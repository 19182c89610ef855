// Reading a whole file into memory by its path.
#pragma once

#include <string>

#include "platform/error.hpp"

// Reads the file at `path` (used unchanged; relative to the working directory) into `out`.
// Errors name the failed step, the path and the system's reason:
// "open PATH: No such file or directory", "read PATH: Is a directory".
Error read_file(const std::string& path, std::string* out);
