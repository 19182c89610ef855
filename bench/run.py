#!/usr/bin/env python3
"""Measures relay-server against the reference forwarder, and relay-server at scale.

Usage: bench/run.py [--build DIR] [--rounds N] [--markdown FILE] [--json FILE] ...

1. A/B: for 64- and 1200-byte datagrams, relay-server (A) and reference_forwarder (B) are run
   alternately, A B A B ..., --rounds pairs. Each measurement starts a fresh server on
   127.0.0.1, joins two nodes with real auth requests (relay_loadgen) and runs either a flood
   (throughput, loss, relay CPU per datagram) or a ping-pong (round-trip p50/p99/max); the
   server is ended after each. Medians and the ratios relay/reference are printed.
2. Scale: relay-server with 1, 16, 256 and 1024 services on consecutive ports: time from start
   to every socket bound (from /proc/net/udp), resident memory (VmRSS), and throughput with 1, 2
   and 16 active pairs, one per service; --scale-rounds rounds over all configurations, medians.
3. The auth decoding micro-benchmarks (auth_decode_bench).

Every process this script starts, it ends; every wait has a deadline; traffic stays on
127.0.0.1.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench-key"
# With --pin, servers run on SERVER_CPUS and the load generator on LOADGEN_CPUS, so that the
# scheduler's placement does not differ from one measurement to the next.
PIN = {"server": None, "loadgen": None}


def pinned(role):
    cpus = PIN[role]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
LOOPBACK_HEX = "0100007F"
ANY_HEX = "00000000"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def udp_ports_bound(ports):
    """How many of `ports` have a UDP socket bound on 127.0.0.1 or 0.0.0.0."""
    wanted = {f"{p:04X}" for p in ports}
    found = set()
    with open("/proc/net/udp") as f:
        next(f)  # header
        for line in f:
            local = line.split(None, 2)[1]
            addr, port = local.split(":")
            if port in wanted and addr in (LOOPBACK_HEX, ANY_HEX):
                found.add(port)
    return len(found)


def find_free_base(count, first=39000, last=60000, step=1100):
    """A base port such that base .. base+count-1 are all free for UDP on this machine."""
    for base in range(first, last - count, step):
        if udp_ports_bound(range(base, base + count)) == 0:
            return base
    raise SystemExit(f"no block of {count} free UDP ports between {first} and {last}")


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def stop(proc):
    """Ends a process this script started: SIGTERM, then SIGKILL after a bounded wait."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


class Server:
    """A relay (relay-server with N services, or the reference forwarder) on 127.0.0.1."""

    def __init__(self, argv, ports, workdir):
        self.ports = list(ports)
        self.errlog = open(os.path.join(workdir, "server.err"), "ab")
        t0 = time.monotonic()
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.errlog,
                                     stdin=subprocess.DEVNULL, preexec_fn=pinned("server"))
        deadline = t0 + 30
        while udp_ports_bound(self.ports) < len(self.ports):
            if self.proc.poll() is not None:
                self.close()
                raise SystemExit(f"{argv[0]} exited with {self.proc.returncode} before binding")
            if time.monotonic() > deadline:
                self.close()
                raise SystemExit(f"{argv[0]}: not all {len(self.ports)} ports bound in 30 s")
            time.sleep(0.0005)
        self.startup_s = time.monotonic() - t0

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        stop(self.proc)
        self.errlog.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def relay_server(binary, base, count, workdir):
    conf = os.path.join(workdir, f"relay_conf_{count}.json")
    services = [{"port": base + i, "ip": "127.0.0.1", "key": KEY} for i in range(count)]
    with open(conf, "w") as f:
        json.dump({"services": services}, f)
    return Server([binary, conf], range(base, base + count), workdir)


def reference(binary, port, workdir):
    return Server([binary, str(port)], [port], workdir)


def loadgen(binary, mode, port, pid, args, timeout):
    argv = [binary, mode, "--port", str(port), "--key", KEY, "--pid", str(pid)]
    argv += [str(a) for a in args]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                         preexec_fn=pinned("loadgen"))
    if out.returncode != 0:
        raise SystemExit(f"relay_loadgen failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(x, digits=1):
    if isinstance(x, float) and x != x:
        return "n/a"
    if isinstance(x, (int,)) or abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def ab_runs(opts, bins, base, workdir):
    """A/B alternation per size; returns {size: {"relay": [...], "reference": [...]}}."""
    results = {}
    for size in opts.sizes:
        runs = {"relay": [], "reference": []}
        for rnd in range(opts.rounds):
            for name in ("relay", "reference"):
                def start():
                    if name == "relay":
                        return relay_server(bins["relay"], base, 1, workdir)
                    return reference(bins["reference"], base, workdir)
                with start() as srv:
                    fl = loadgen(bins["loadgen"], "flood", base, srv.pid,
                                 ["--size", size, "--seconds", opts.flood_seconds,
                                  "--window", opts.window], timeout=opts.flood_seconds + 30)
                with start() as srv:
                    pp = loadgen(bins["loadgen"], "pingpong", base, srv.pid,
                                 ["--size", size, "--count", opts.pings], timeout=90)
                runs[name].append({"flood": fl, "pingpong": pp})
                log(f"  size {size} round {rnd + 1} {name:9s}: "
                    f"{fl['rx_per_s']:>9.0f} dgram/s, loss {fl['loss_pct']:.3f}%, "
                    f"cpu {fl['cpu_us_per_dgram']:.2f} us/dgram, "
                    f"rtt p50 {pp['p50_us']:.1f} p99 {pp['p99_us']:.1f} us")
        results[size] = runs
    return results


AB_METRICS = [
    # (label, extractor, better)
    ("throughput, datagrams/s", lambda r: r["flood"]["rx_per_s"], "higher"),
    ("loss, %", lambda r: r["flood"]["loss_pct"], "lower"),
    ("relay CPU per datagram, us", lambda r: r["flood"]["cpu_us_per_dgram"], "lower"),
    ("relay CPU busy during flood, %",
     lambda r: 100 * r["flood"]["cpu_us"] / (r["flood"]["seconds"] * 1e6), "-"),
    ("load generator CPU busy during flood, %",
     lambda r: 100 * r["flood"]["loadgen_cpu_us"] / (r["flood"]["seconds"] * 1e6), "-"),
    ("RTT p50, us", lambda r: r["pingpong"]["p50_us"], "lower"),
    ("RTT p99, us", lambda r: r["pingpong"]["p99_us"], "lower"),
    ("RTT max, us", lambda r: r["pingpong"]["max_us"], "lower"),
]


def ab_table(results):
    # Each A/B pair ran under the same conditions, so the median of the per-pair ratios is the
    # figure that the alternation protects from noise; the ratio of medians is shown beside it.
    lines = ["| size | metric | relay-server | reference | relay / reference "
             "| median of pair ratios |",
             "|---:|---|---:|---:|---:|---:|"]
    for size, runs in results.items():
        for label, get, better in AB_METRICS:
            a = median([get(r) for r in runs["relay"]])
            b = median([get(r) for r in runs["reference"]])
            digits = 3 if "loss" in label else 0 if "busy" in label else 2 if "CPU" in label else 1
            ratio = pair_ratio = "-"
            if b and better != "-" and "loss" not in label:
                ratio = f"{a / b:.2f}"
                pair_ratio = f"{median([get(x) / get(y) for x, y in zip(runs['relay'], runs['reference']) if get(y)]):.2f}"
            lines.append(f"| {size} B | {label} | {fmt(a, digits)} | {fmt(b, digits)} "
                         f"| {ratio} | {pair_ratio} |")
    return "\n".join(lines)


def scale_runs(opts, bins, workdir):
    """Rounds over every configuration in turn, so that a noisy moment hits all of them alike;
    each round starts the relay afresh (start-up time, VmRSS) and floods it."""
    rows = {count: {"services": count, "startup_ms": [], "rss_kib": [],
                    "rss_after_traffic_kib": [], "threads": 0,
                    "flood": {p: [] for p in opts.scale_pairs if p <= count}}
            for count in opts.scale}
    for rnd in range(opts.scale_rounds):
        for count in opts.scale:
            row = rows[count]
            base = find_free_base(count)
            with relay_server(bins["relay"], base, count, workdir) as srv:
                row["startup_ms"].append(srv.startup_s * 1000)
                time.sleep(0.2)  # let every worker reach its first receive
                row["rss_kib"].append(vm_rss_kib(srv.pid))
                row["threads"] = thread_count(srv.pid)
                for pairs in row["flood"]:
                    row["flood"][pairs].append(loadgen(
                        bins["loadgen"], "flood", base, srv.pid,
                        ["--pairs", pairs, "--size", opts.scale_size,
                         "--seconds", opts.scale_seconds, "--window", opts.window,
                         "--room", f"scale-{pairs}"],
                        timeout=opts.scale_seconds + 60))
                row["rss_after_traffic_kib"].append(vm_rss_kib(srv.pid))
            log(f"  round {rnd + 1}, {count:5d} services: start-up to all bound "
                f"{row['startup_ms'][-1]:.1f} ms, VmRSS {row['rss_kib'][-1]} KiB, "
                + ", ".join(f"{p} pairs {fl[-1]['rx_per_s']:.0f}/s"
                            for p, fl in row["flood"].items()))
    return list(rows.values())


def scale_table(rows, pairs_list):
    head = "| services | threads | start-up to all bound, ms | VmRSS, KiB | VmRSS after traffic, KiB |"
    sep = "|---:|---:|---:|---:|---:|"
    for p in pairs_list:
        head += f" {p} active pair{'s' if p > 1 else ''}, datagrams/s (worst loss %) |"
        sep += "---:|"
    lines = [head, sep]
    for r in rows:
        line = (f"| {r['services']} | {r['threads']} | {median(r['startup_ms']):.1f} | "
                f"{median(r['rss_kib']):,.0f} | {median(r['rss_after_traffic_kib']):,.0f} |")
        for p in pairs_list:
            runs = r["flood"].get(p)
            if runs:
                line += (f" {fmt(median([f['rx_per_s'] for f in runs]))}"
                         f" ({max(f['loss_pct'] for f in runs):.2f}) |")
            else:
                line += " - |"
        lines.append(line)
    return "\n".join(lines)


def micro(bins, min_time):
    out = subprocess.run([bins["micro"], f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"auth_decode_bench failed: {out.stderr.strip()}")
    data = json.loads(out.stdout)
    lines = ["| benchmark | input | time, us | CPU, us |", "|---|---|---:|---:|"]
    for b in data["benchmarks"]:
        fn, _, case = b["name"].partition("/")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        lines.append(f"| {fn} | {case} | {b['real_time'] * scale:.2f} | "
                     f"{b['cpu_time'] * scale:.2f} |")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(here, "..", "build-bench"),
                    help="build directory configured with -DRELAY_BENCH=ON")
    ap.add_argument("--rounds", type=int, default=5, help="A/B pairs per size (>= 1)")
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=[64, 1200])
    ap.add_argument("--flood-seconds", type=float, default=2.0)
    ap.add_argument("--window", type=int, default=64, help="datagrams in flight per pair")
    ap.add_argument("--pings", type=int, default=5000)
    ap.add_argument("--scale", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1, 16, 256, 1024])
    ap.add_argument("--scale-pairs", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1, 2, 16])
    ap.add_argument("--scale-size", type=int, default=64)
    ap.add_argument("--scale-seconds", type=float, default=1.0)
    ap.add_argument("--scale-rounds", type=int, default=3,
                    help="starts of each configuration; figures are medians")
    ap.add_argument("--micro-min-time", default="0.2")
    ap.add_argument("--pin", action="store_true",
                    help="servers on the last CPU, the load generator on the others")
    ap.add_argument("--skip", default="", help="comma list of parts to skip: ab,scale,micro")
    ap.add_argument("--markdown", help="also write the tables to this file")
    ap.add_argument("--json", help="also write the raw results to this file")
    opts = ap.parse_args()
    if not 1 <= opts.rounds <= 50:
        ap.error("--rounds must be 1..50")
    if not 1 <= opts.scale_rounds <= 20:
        ap.error("--scale-rounds must be 1..20")
    skip = set(filter(None, opts.skip.split(",")))
    if opts.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            ap.error("--pin needs at least two CPUs")
        PIN["server"], PIN["loadgen"] = {cpus[-1]}, set(cpus[:-1])

    build = os.path.abspath(opts.build)
    bins = {"relay": os.path.join(build, "relay-server"),
            "loadgen": os.path.join(build, "bench", "relay_loadgen"),
            "reference": os.path.join(build, "bench", "reference_forwarder"),
            "micro": os.path.join(build, "bench", "auth_decode_bench")}
    for path in bins.values():
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: run `make bench` first")

    load_before = os.getloadavg()
    started = time.monotonic()
    out = []
    raw = {}
    with tempfile.TemporaryDirectory(prefix="relay-bench-") as workdir:
        if "ab" not in skip:
            log(f"A/B: {opts.rounds} rounds x sizes {opts.sizes}")
            base = find_free_base(1)
            ab = ab_runs(opts, bins, base, workdir)
            raw["ab"] = ab
            out.append(f"### relay-server vs reference forwarder (medians of {opts.rounds} "
                       f"alternating pairs; flood {opts.flood_seconds:g} s, window "
                       f"{opts.window}; {opts.pings} pings)\n\n" + ab_table(ab))
        if "scale" not in skip:
            log(f"scale: {opts.scale} services")
            rows = scale_runs(opts, bins, workdir)
            raw["scale"] = rows
            out.append(f"### relay-server at scale ({opts.scale_size}-byte flood, "
                       f"{opts.scale_seconds:g} s per flood; medians of {opts.scale_rounds} "
                       f"rounds over all configurations, each with a fresh start)\n\n"
                       + scale_table(rows, opts.scale_pairs))
        if "micro" not in skip:
            log("micro-benchmarks")
            out.append("### auth request decoding (auth_decode_bench)\n\n"
                       + micro(bins, opts.micro_min_time))
    load_after = os.getloadavg()
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    machine = (f"Machine: {cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}; "
               f"load average {load_before[0]:.2f} before, {load_after[0]:.2f} after; "
               f"run took {time.monotonic() - started:.0f} s.")
    text = machine + "\n\n" + "\n\n".join(out) + "\n"
    print(text)
    if opts.markdown:
        with open(opts.markdown, "w") as f:
            f.write(text)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(raw, f, indent=1, default=str)


if __name__ == "__main__":
    main()
