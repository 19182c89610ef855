// Process resource limits that the server adjusts for itself at start-up.
#pragma once

#include "platform/error.hpp"

// Raises the soft limit on open files to the hard limit. Every service holds one socket, so the
// usual soft limit of 1024 (kept low for programs that use select(), which this one does not)
// would stop a large configuration half-way; the hard limit is what the administrator allows.
// Leaves the limits as they were when they cannot be changed.
Error raise_open_file_limit();
