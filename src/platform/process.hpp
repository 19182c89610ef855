// What a process of this project sets up for itself before anything else, so that what
// surrounds it (a log reader that goes away, descriptors closed by the caller, a core dump)
// can neither end it nor read its keys. Each is one call at the start of main.
#pragma once

#include "platform/error.hpp"

// Sets SIGPIPE's disposition to ignored (no handler: the termination signals keep their
// default actions). A write to a pipe whose reader has gone then fails with EPIPE, which the
// writer drops, instead of killing the process.
void ignore_sigpipe();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket or file
// opened later can take one of them and receive what is meant for standard output or standard
// error. Must run before anything else opens a descriptor. The error reads
// "open /dev/null: reason".
Error open_standard_descriptors();

// Makes the process non-dumpable (PR_SET_DUMPABLE 0): no core dump, and no other process of
// the same user may attach to it or read its memory, which holds keys. The error reads
// "prctl PR_SET_DUMPABLE: reason".
Error make_non_dumpable();
