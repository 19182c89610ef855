// What each of the three programs does first in main, before it opens anything: the rules of a
// process that others start with whatever descriptors and signal dispositions they had.
//
// keep_standard_descriptors() comes before any other descriptor is opened: a program started
// with standard output or standard error closed (`2>&-`, a supervisor that closes them) would
// otherwise have its first socket take descriptor 1 or 2, and every later log line or message
// would go out on that socket. ignore_broken_pipes() makes a reader that goes away (a log
// shipper that restarts, `| head`) a failed write (EPIPE) instead of the end of the process;
// the termination signals keep their default action. forbid_core_dumps() is for a process that
// holds keys: no core file, and no other user's debugger, can read its memory.
#pragma once

#include "platform/error.hpp"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (read and write), so that
// none of them can be taken by anything the process opens later. Fails only when /dev/null
// cannot be opened; the descriptors found open are never touched.
Error keep_standard_descriptors();

// Sets SIGPIPE's disposition to ignored (not a handler: nothing runs, and the disposition is
// inherited by programs this one starts only as the system passes it on). A write to a pipe
// or socket whose reader has gone then fails with EPIPE.
void ignore_broken_pipes();

// Marks the process as not dumpable (PR_SET_DUMPABLE 0): no core file is written when it
// crashes, and /proc/PID/mem, ptrace and /proc/PID/fd are closed to processes of the same user
// that lack CAP_SYS_PTRACE.
Error forbid_core_dumps();
