#!/usr/bin/env python3
"""Where one program's CPU goes along the datagram path, from a perf recording with call graphs
(`perf record -g`). Reads `perf script -F comm,tid,ip,sym` on standard input and prints each
part's share of the named program's samples:

    perf script -i relay-tunnel.perf.data -F comm,tid,ip,sym | tests/nat/perf_stages.py relay-server

A sample goes to the first part that its call chain (leaf to root) matches:
  softirq in the send call   packet processing that the kernel runs on the sending CPU when the
                             send re-enables bottom halves: in the NAT lab, the next hops of the
                             datagram (the switch, a router's conntrack/NAT and forwarding, the
                             receiving socket), split by what the sample is doing
  softirq elsewhere          the same on return from an interrupt or another system call
  send                       the rest of the send call: UDP/IP output, the route lookup, the
                             device's transmit (veth here, a NIC driver on a real host)
  receive                    the receive call
  system call entry and exit both calls' entry and return (samples at libc's wrapper included)
  scheduling                 blocking for the next datagram and waking up
  own loop                   the program's own code (user space)
"""
import collections
import sys

SOFTIRQ = ("handle_softirqs", "__do_softirq", "net_rx_action")
SEND = ("sys_sendto", "sys_sendmmsg", "sys_sendmsg")
RECEIVE = ("sys_recvfrom", "sys_recvmmsg", "sys_recvmsg")
LIBC_SYSCALL = ("__libc_sendto", "__libc_recvfrom", "sendmmsg", "recvmmsg", "__libc_sendmsg",
                "__libc_recvmsg")


def has(frames, names):
    return any(any(n in f for n in names) for f in frames)


def softirq_part(frames):
    """What a softirq sample is doing, from its frames below the softirq entry."""
    text = " ".join(frames)
    if "tcp_" in text or "hrtimer" in text:
        return "TCP and timers of other programs"
    if "br_" in text:
        return "the switch (bridge)"
    if "nf_" in text or "ipt_" in text or "conntrack" in text:
        return "a router's conntrack and NAT"
    if "ip_forward" in text or "ip_route_input" in text or "fib_" in text:
        return "a router's routing and forwarding"
    if "udp" in text or "ip_local_deliver" in text or "sock_def_readable" in text:
        return "delivery into the receiving socket"
    return "backlog and device"


def classify(frames):
    """frames: (is_kernel, symbol) from the leaf to the root."""
    kernel = [s for k, s in frames if k]
    user = [s for k, s in frames if not k]
    if not kernel:
        if user and user[0] in LIBC_SYSCALL:
            return "system call entry and exit"
        return "own loop (user space)"
    for i, f in enumerate(kernel):
        if f in SOFTIRQ:
            where = "in the send call" if has(kernel[i + 1:], SEND) else "elsewhere"
            return f"softirq {where}: {softirq_part(kernel[:i])}"
    if has(kernel, SEND):
        if has(kernel, ("ip_route_output",)):
            return "send: route lookup"
        if has(kernel, ("veth_xmit", "dev_hard_start_xmit")):
            return "send: device transmit"
        return "send: UDP/IP output"
    if has(kernel, RECEIVE):
        return "receive"
    if has(kernel, ("__schedule", "schedule", "finish_task_switch", "try_to_wake_up")):
        return "scheduling"
    return "system call entry and exit"


def read_samples(stream, comm):
    head, frames = None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            continue
        if not line.startswith("\t"):
            if head == comm or (comm is None and head is not None):
                yield frames
            head, frames = line.split()[0], []
            continue
        parts = line.split(None, 1)
        sym = parts[1] if len(parts) > 1 else "[unknown]"
        frames.append((parts[0].startswith("ffff"), sym.split("+")[0]))
    if head == comm or (comm is None and head is not None):
        yield frames


def main():
    comm = sys.argv[1] if len(sys.argv) > 1 else None
    counts = collections.Counter(classify(f) for f in read_samples(sys.stdin, comm))
    total = sum(counts.values())
    if total == 0:
        print("no samples" + (f" of {comm}" if comm else ""))
        return 1
    print(f"{total} samples" + (f" of {comm}" if comm else ""))
    groups = collections.Counter()
    for name, n in counts.items():
        groups[name.split(":")[0]] += n
    for group, gn in sorted(groups.items(), key=lambda kv: -kv[1]):
        print(f"{100.0 * gn / total:6.1f} %  {group}")
        parts = [(name, n) for name, n in counts.items() if name.split(":")[0] == group and ":" in name]
        for name, n in sorted(parts, key=lambda kv: -kv[1]):
            print(f"    {100.0 * n / total:6.1f} %  {name.split(':', 1)[1].strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
