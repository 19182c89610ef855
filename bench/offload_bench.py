#!/usr/bin/env python3
"""The fast path ("offload": true) against relay-server without it, the batched forwarder and no
relay at all, in one alternating run inside a network namespace of its own (root).

Usage: bench/offload_bench.py [--build DIR] [--rounds N] [--sizes 64,1200] [--pairs 1,64]
                              [--seconds S] [--loadgens K] [--pings C] [--markdown FILE]
                              [--path loopback|veth]

The script makes a network namespace (fastpath-bench-PID) with its loopback up, runs itself
inside it and removes it at the end; everything it starts runs there, so the fast path attaches
to that namespace's loopback only. Per size and pair count, each round runs every side once, the
order rotating from round to round:
  offload    relay-server, one service a pair, "offload": true (the fast path must start)
  relay      the same without "offload"
  batched    bench/batched_forwarder --gso (recvmmsg, sendmmsg, UDP_SEGMENT runs)
  none       the two nodes send to each other directly (relay_loadgen --direct 1)
A side's measurement: a flood of --seconds by K relay_loadgen processes at once (the pairs split
between them, so the generators are not what limits the rate), giving datagrams per second
delivered, the relay process's CPU per delivered datagram (/proc/PID/stat) and the whole
machine's CPU per delivered datagram (busy time of every CPU in /proc/stat over the flood, less
the machine's busy rate measured just before it for as long, with nothing of this script
running); for one pair also a ping-pong (RTT p50, p99). The ratios to the batched forwarder are
taken per round, and their medians printed. Every process it starts, it ends.

With --path veth the nodes are two hosts of their own instead, each a namespace joined to the
relay's by a veth pair, routed through it:
  node A 10.201.1.2 -- 10.201.1.1 relay 10.201.2.1 -- 10.201.2.2 node B
The relay's namespace forwards IP (the fast path's bpf_fib_lookup + bpf_redirect needs it, and
"none" is the same two hosts routed to each other through it); the services and the batched
forwarder bind 0.0.0.0 there, so that the fast path attaches to both veth ends. One
relay_loadgen process makes node A's sockets in A's namespace and B's in B's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as bench  # noqa: E402  (the bench's Server, relay_server, stop, KEY)

SIDES = ["offload", "relay", "batched", "none"]
BUSY_FIELDS = (0, 1, 2, 5, 6)  # user, nice, system, irq, softirq of the "cpu" line


def machine_busy_ticks():
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    return sum(int(fields[i]) for i in BUSY_FIELDS)


def process_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


HZ = os.sysconf("SC_CLK_TCK")

# --path veth: the two hosts' namespaces (set by the outer process), addresses and devices.
VETH = {"a": ("10.201.1.2", "10.201.1.1", "fpv-a"), "b": ("10.201.2.2", "10.201.2.1", "fpv-b")}


def service_addr(opts):
    return "0.0.0.0" if opts.path == "veth" else "127.0.0.1"


def path_args(opts):
    """relay_loadgen's options for the path (none on loopback)."""
    if opts.path != "veth":
        return []
    (a, ra, _), (b, rb, _) = VETH["a"], VETH["b"]
    return ["--a-addr", a, "--b-addr", b, "--relay-a", ra, "--relay-b", rb,
            "--a-netns", f"/run/netns/{opts.ns}-a", "--b-netns", f"/run/netns/{opts.ns}-b"]


def start_side(side, base, pairs, workdir, bins, opts):
    if side in ("offload", "relay"):
        conf = os.path.join(workdir, f"conf_{side}.json")
        doc = {"services": [{"port": base + i, "ip": service_addr(opts), "key": bench.KEY}
                            for i in range(pairs)]}
        if side == "offload":
            doc["offload"] = True
        with open(conf, "w") as f:
            json.dump(doc, f)
        srv = bench.Server([bins["relay"], conf], range(base, base + pairs), workdir,
                           errname=f"{side}.err")
        if side == "offload":
            deadline = time.monotonic() + 10
            while True:
                with open(srv.errpath, errors="replace") as f:
                    text = f.read()
                if "fast path on" in text:
                    break
                if "fast path not started" in text or time.monotonic() > deadline:
                    srv.close()
                    line = [l for l in text.splitlines() if "fast path" in l]
                    raise SystemExit(f"the fast path did not start: {line[-1] if line else text[-200:]}")
                time.sleep(0.01)
        return srv
    if side == "batched":
        return bench.Server([bins["batched"], "--gso", str(base), str(pairs)],
                            range(base, base + pairs), workdir, errname="batched.err",
                            env=dict(os.environ, FORWARDER_ADDR=service_addr(opts)))
    return None


def flood(bins, base, pairs, size, seconds, loadgens, direct, window, opts):
    """K loadgens at once over the pairs; the summed result."""
    k = max(1, min(loadgens, pairs))
    share = [pairs // k + (1 if i < pairs % k else 0) for i in range(k)]
    procs, first = [], base
    for n in share:
        argv = [bins["loadgen"], "flood", "--port", str(first), "--pairs", str(n), "--key",
                bench.KEY, "--size", str(size), "--seconds", str(seconds), "--window",
                str(window), "--room", f"r{first}"] + path_args(opts)
        if direct:
            argv += ["--direct", "1"]
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True))
        first += n
    out = {"received": 0, "sent": 0, "seconds": 0.0, "loadgen_us": 0}
    for p in procs:
        try:
            so, se = p.communicate(timeout=seconds + 60)
        finally:
            bench.stop(p)
        if p.returncode != 0:
            raise SystemExit(f"relay_loadgen failed: {se.strip()}")
        r = json.loads(so)
        out["received"] += r["received"]
        out["sent"] += r["sent"]
        out["seconds"] = max(out["seconds"], r["seconds"])
        out["loadgen_us"] += r["loadgen_cpu_us"]
    return out


def pingpong(bins, base, size, count, direct, opts):
    argv = [bins["loadgen"], "pingpong", "--port", str(base), "--key", bench.KEY, "--size",
            str(size), "--count", str(count), "--room", f"p{base}"] + path_args(opts)
    if direct:
        argv += ["--direct", "1"]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"relay_loadgen pingpong failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def measure(side, opts, bins, size, pairs, base, workdir):
    # The machine's own busy rate just before, with nothing of this script running.
    b0, t0 = machine_busy_ticks(), time.monotonic()
    time.sleep(opts.idle_seconds)
    b1, t1 = machine_busy_ticks(), time.monotonic()
    idle_rate = (b1 - b0) / (t1 - t0)
    srv = start_side(side, base, pairs, workdir, bins, opts)
    try:
        pid = srv.pid if srv else None
        p0 = process_ticks(pid) if pid else 0
        m0, w0 = machine_busy_ticks(), time.monotonic()
        f = flood(bins, base, pairs, size, opts.seconds, opts.loadgens, side == "none",
                  opts.window, opts)
        m1, w1 = machine_busy_ticks(), time.monotonic()
        p1 = process_ticks(pid) if pid else 0
        r = {"load": os.getloadavg()[0], "pps": f["received"] / f["seconds"],
             "loss_pct": 100 * (f["sent"] - f["received"]) / max(f["sent"], 1)}
        delivered = max(f["received"], 1)
        r["relay_us"] = (p1 - p0) * 1e6 / HZ / delivered if pid else 0.0
        r["machine_us"] = max(0.0, (m1 - m0) - idle_rate * (w1 - w0)) * 1e6 / HZ / delivered
        # The same, counted by process instead: the relay's and the generators' own CPU (what
        # the kernel does for their datagrams in their context included), which other work on
        # a shared machine does not disturb.
        r["run_us"] = ((p1 - p0) * 1e6 / HZ + f["loadgen_us"]) / delivered
        r["idle_cpus"] = idle_rate / HZ
    finally:
        if srv:
            srv.close()
    if pairs == 1:
        # A fresh relay: the batched forwarder keeps the first two senders it saw as its peers.
        srv = start_side(side, base, 1, workdir, bins, opts)
        try:
            pp = pingpong(bins, base, size, opts.pings, side == "none", opts)
            r["p50"], r["p99"] = pp["p50_us"], pp["p99_us"]
        finally:
            if srv:
                srv.close()
    return r


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def table(results, opts):
    where = ("over veth, routed through the relay's namespace" if opts.path == "veth"
             else "on a namespace's loopback")
    lines = [f"{os.cpu_count()} CPUs, {where}; load average at each run in the last row.", ""]
    for (size, pairs), runs in results.items():
        lines.append(f"### {size} B, {pairs} pair{'s' if pairs > 1 else ''} "
                     f"({opts.rounds} rounds, medians; ratio: median of the per-round ratios "
                     "to batched)")
        lines.append("")
        lines.append("| | " + " | ".join(SIDES) + " |")
        lines.append("|---|" + "---:|" * len(SIDES))
        metrics = [("datagrams/s delivered", "pps", "{:,.0f}"),
                   ("relay CPU per datagram, µs", "relay_us", "{:.2f}"),
                   ("whole machine's CPU per datagram, µs (/proc/stat less before)",
                    "machine_us", "{:.2f}"),
                   ("CPU of the run's processes per datagram, µs", "run_us", "{:.2f}")]
        if pairs == 1:
            metrics += [("RTT p50, µs", "p50", "{:.1f}"), ("RTT p99, µs", "p99", "{:.1f}")]
        for label, key, f in metrics:
            cells = []
            for side in SIDES:
                vals = [r[key] for r in runs[side] if key in r]
                cell = f.format(median(vals)) if vals else "–"
                if side != "batched" and not (side == "none" and key == "relay_us"):
                    ratios = [a[key] / b[key] for a, b in zip(runs[side], runs["batched"])
                              if b[key] > 0]
                    if ratios:
                        cell += f" ({median(ratios):.2f}x)"
                cells.append(cell)
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
        loads = [r["load"] for side in SIDES for r in runs[side]] or [0]
        idle = [r["idle_cpus"] for side in SIDES for r in runs[side]] or [0]
        lines.append(f"| load average; CPUs busy before a run (others) | "
                     f"{min(loads):.1f}-{max(loads):.1f}; {min(idle):.1f}-{max(idle):.1f} |"
                     + " |" * (len(SIDES) - 1))
        lines.append("")
    return "\n".join(lines)


def inside(opts):
    bins = {"relay": os.path.join(opts.build, "relay-server"),
            "batched": os.path.join(opts.build, "bench", "batched_forwarder"),
            "loadgen": os.path.join(opts.build, "bench", "relay_loadgen")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: make bench")
    results = {}
    with tempfile.TemporaryDirectory(prefix="fastpath-bench-") as workdir:
        for size in opts.sizes:
            for pairs in opts.pairs:
                runs = {s: [] for s in SIDES}
                base = 20000
                for rnd in range(opts.rounds):
                    order = SIDES[rnd % len(SIDES):] + SIDES[:rnd % len(SIDES)]
                    order = [side for side in order if side in opts.sides]
                    for side in order:
                        r = measure(side, opts, bins, size, pairs, base, workdir)
                        runs[side].append(r)
                        print(f"  {size} B {pairs} pairs round {rnd + 1} {side:8s}: "
                              f"{r['pps']:>10,.0f}/s relay {r['relay_us']:.2f} µs "
                              f"machine {r['machine_us']:.2f} µs"
                              + (f" rtt p50 {r['p50']:.1f} p99 {r['p99']:.1f}" if pairs == 1
                                 else "") + f" (load {r['load']:.1f})",
                              file=sys.stderr, flush=True)
                results[(size, pairs)] = runs
    text = table(results, opts)
    print(text)
    if opts.markdown:
        with open(opts.markdown, "w") as f:
            f.write(text + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=[64, 1200])
    ap.add_argument("--pairs", type=lambda s: [int(x) for x in s.split(",")], default=[1, 64])
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--idle-seconds", type=float, default=1.0)
    ap.add_argument("--loadgens", type=int, default=4)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--pings", type=int, default=3000)
    ap.add_argument("--sides", type=lambda s: s.split(","), default=SIDES)
    ap.add_argument("--markdown")
    ap.add_argument("--path", choices=["loopback", "veth"], default="loopback")
    ap.add_argument("--ns", help=argparse.SUPPRESS)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    opts.build = os.path.abspath(opts.build)
    if opts.inside:
        return inside(opts)
    if os.geteuid() != 0:
        print("SKIPPED: bench/offload_bench.py needs root (a network namespace of its own)")
        return 77
    ns = f"fastpath-bench-{os.getpid()}"
    made = []
    try:
        for name in [ns] + ([f"{ns}-a", f"{ns}-b"] if opts.path == "veth" else []):
            subprocess.run(["ip", "netns", "add", name], check=True)
            made.append(name)
            subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        if opts.path == "veth":
            set_up_veth(ns)
        argv = ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside",
                "--ns", ns]
        argv += sys.argv[1:]
        return subprocess.run(argv).returncode
    finally:
        for name in made:
            subprocess.run(["ip", "netns", "del", name])


def set_up_veth(ns):
    """Node A's and B's namespaces, each joined to the relay's (ns) by a veth pair and routed
    through it. The devices are made inside the namespaces, so they go with them."""
    def ip(*args):
        subprocess.run(["ip", *args], check=True)
    for end, (host, relay, dev) in VETH.items():
        ip("link", "add", "eth0", "netns", f"{ns}-{end}", "type", "veth", "peer", "name", dev,
           "netns", ns)
        ip("-n", f"{ns}-{end}", "addr", "add", f"{host}/24", "dev", "eth0")
        ip("-n", f"{ns}-{end}", "link", "set", "eth0", "up")
        ip("-n", f"{ns}-{end}", "route", "add", "default", "via", relay)
        ip("-n", ns, "addr", "add", f"{relay}/24", "dev", dev)
        ip("-n", ns, "link", "set", dev, "up")
    subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
                   check=True)


if __name__ == "__main__":
    sys.exit(main())
