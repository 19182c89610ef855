/* The layout of what crosses between the fast path's kernel program
 * (relay_fast_path.bpf.c) and its loader (kernel_fast_path.cpp): the map's key and value
 * and a counter slot. One copy, included by both sides; C, since the program is C.
 *
 * All addresses and ports are in network byte order, as they stand in the headers. */
#ifndef RELAY_OFFLOAD_FAST_PATH_MAP_H
#define RELAY_OFFLOAD_FAST_PATH_MAP_H

#include <linux/types.h>

/* One installed direction: what a sender sends to a service's port. The key leaves out the
 * service's address, so that a service bound to 0.0.0.0 is found whatever local address a
 * datagram was sent to; the value holds the address it must have been sent to. */
struct relay_fp_key {
  __u32 sender_addr;
  __u16 sender_port;
  __u16 service_port;
};

struct relay_fp_value {
  struct relay_fp_key key; /* a copy of the key: the program checks it after reading */
  __u32 service_addr;      /* the address the datagram must be sent to; 0 for any */
  __u32 source_addr;       /* the address the forwarded datagram leaves from */
  __u32 partner_addr;
  __u16 partner_port;
  __u16 pad;
  __u32 slot; /* index into the counter array */
};

/* What one direction has forwarded. Updated with atomic adds, by whichever CPU ran the
 * program; a slot fills a cache line of its own so that two pairs' counters never share one. */
struct relay_fp_counters {
  __u64 datagrams;
  __u64 bytes;
  __u64 failed;
  __u64 pad[5];
};

/* The program's slots (and so the most directions installed at once). */
#define RELAY_FP_MAX_ENTRIES 65536

#endif
