#!/usr/bin/env python3
"""Measures relay-server against the reference forwarder, and relay-server at scale.

Usage: bench/run.py [--build DIR] [--rounds N] [--markdown FILE] [--json FILE] ...

1. A/B: for 64- and 1200-byte datagrams, relay-server (A) and reference_forwarder (B) are run
   alternately, A B A B ..., --rounds pairs. Each measurement starts a fresh server on
   127.0.0.1, joins two nodes with real auth requests (relay_loadgen) and runs either a flood
   (throughput, loss, relay CPU per datagram) or a ping-pong (round-trip p50/p99/max); the
   server is ended after each. Medians and the ratios relay/reference are printed.
   Batches: for the same sizes, one pair and --batch-pairs pairs (a service each),
   relay-server against reference_forwarder (one datagram a call) and batched_forwarder
   (recvmmsg + sendmmsg; with --gso, UDP_SEGMENT runs), each side in turn, --rounds times: a
   flood, for one pair also a ping-pong and an unpaced overload (window 4096) with the loss at
   the forwarder's own socket (/proc/net/udp). With the bench's no_udp_gso.so, relay-server
   also runs with its GSO probe refused; with --before BIN, another relay-server build too.
2. Scale: relay-server with 1, 1000, 5000, 10000 and 20000 services on consecutive ports below
   the ephemeral range, started under a soft open-file limit of 1024 (the server raises it):
   time from start to every socket bound (from /proc/net/udp), user memory (VmRSS) and kernel
   memory (KernelStack + PageTables + Slab of /proc/meminfo, before the start and once all are
   bound), CPU time and context switches of the idle process over --idle-seconds, and aggregate
   throughput with 1, 16, 256 and 1024 active pairs spread evenly over the services, each
   measured against the reference forwarder with as many ports as pairs, alternately
   (--scale-rounds pairs of runs). A size beyond the machine's limits (open files, pid_max,
   threads-max, vm.max_map_count) is cut to what they allow, and the limit is named.
3. Neighbours: two services; a pair floods one while a node that is not admitted sprays the
   other (each datagram costs the log line "unknown packet, abort it", standard error going to
   a file); the pair's throughput as a ratio to the same pair without the spray, alternately.
4. The micro-benchmarks: auth decoding (auth_decode_bench) and one log line (log_line_bench).
5. Metrics: relay-server with the metrics endpoint off and on (scraped every --scrape-interval
   during the flood), alternately, --rounds pairs per size: throughput and relay CPU per
   datagram, and their ratios; with --baseline BIN, a relay-server built without counters as a
   third side. Then --metrics-services services (20,000 by default) with the endpoint on: one
   scrape's time, size (plain and gzip) and the relay's CPU for it, the peak memory a scrape
   takes, the memory the endpoint adds per service (against the same services without it) and
   idle CPU between scrapes; the same for each "services" value of "metrics" in
   --metrics-series ("active" with --metrics-active pairs joined first), side by side.

`--scale-only` runs part 2 alone, `--metrics-only` part 5 alone (`--skip metrics-ab`: without
its floods).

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


def ephemeral_low():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return int(f.read().split()[0])


def bound_udp_ports():
    ports = set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            ports.add(int(line.split(None, 2)[1].split(":")[1], 16))
    return ports


def find_free_base(count, first=2000, last=None):
    """A base port such that base .. base+count-1 are all free for UDP on this machine: below
    the ephemeral range, so that no outgoing socket can take one, when a free block of that size
    is there; otherwise the first free block from 1024 on (other test runs on the machine hold
    ports here and there for moments, so the search is retried for a while first)."""
    last = last or ephemeral_low()
    deadline = time.monotonic() + 30
    while True:
        bound = bound_udp_ports()
        ranges = [(first, last)]
        if time.monotonic() > deadline:
            ranges.append((1024, 65536))
        for lo, hi in ranges:
            # From the top down: the end-to-end tests take their many ports from 2000 up.
            top = hi
            for port in sorted((p for p in bound if lo <= p < hi), reverse=True) + [lo - 1]:
                if top - (port + 1) >= count:
                    return top - count
                top = min(top, port)
        if time.monotonic() > deadline:
            raise SystemExit(f"no block of {count} free UDP ports")
        time.sleep(1)


def meminfo():
    vals = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            vals[key] = int(value.split()[0])
    return vals


def kernel_kib(info):
    return info["KernelStack"] + info["PageTables"] + info["Slab"]


def read_int(path):
    with open(path) as f:
        return int(f.read().split()[0])


def proc_cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def open_file_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line[len("Max open files"):].split()[:2]
                return soft, hard
    return "?", "?"


def with_open_file_limit(soft, hard):
    """preexec_fn: the child starts with this soft open-file limit, and this hard limit if the
    runner may raise it (root), its own otherwise."""
    import resource

    def apply():
        cur_soft, cur_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, max(hard, cur_hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, cur_hard), cur_hard))
        if PIN["server"]:
            os.sched_setaffinity(0, PIN["server"])
    return apply


def scale_cap(count):
    """How many services the machine's limits allow, and the limit that cuts `count`."""
    import resource
    tasks_now = sum(1 for _ in os.listdir("/proc") if _.isdigit())  # processes; threads below
    try:
        threads_now = int(open("/proc/loadavg").read().split()[3].split("/")[1])
    except (OSError, ValueError, IndexError):
        threads_now = tasks_now
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < count + 3:
        # The hard limit can be raised for the server only with the privilege to do so: try it
        # here (and put it back), as the server's start will.
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, count + 64))
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            hard = count + 64
        except (ValueError, OSError):
            pass
    limits = [
        # Standard input, output and error, then one socket per service.
        (f"the hard open-file limit of {hard}", hard - 3),
        ("kernel.pid_max", read_int("/proc/sys/kernel/pid_max") - threads_now - 1100),
        ("kernel.threads-max", read_int("/proc/sys/kernel/threads-max") - threads_now - 1100),
        ("vm.max_map_count", (read_int("/proc/sys/vm/max_map_count") - 200) // 2),
        ("free ports below 65536", 65536 - 2000 - 1100),
    ]
    name, cap = min(limits, key=lambda x: x[1])
    return (count, None) if count <= cap else (cap, name)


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


class PortTaken(Exception):
    pass


class Server:
    """A relay (relay-server with N services, or the reference forwarder) on 127.0.0.1."""

    def __init__(self, argv, ports, workdir, preexec=None, errname="server.err", timeout=30,
                 env=None):
        self.ports = list(ports)
        self.errpath = os.path.join(workdir, errname)
        self.errlog = open(self.errpath, "ab")
        self.outpath = os.path.join(workdir, errname + ".out")
        self.outlog = open(self.outpath, "wb")
        t0 = time.monotonic()
        self.proc = subprocess.Popen(argv, stdout=self.outlog, stderr=self.errlog,
                                     stdin=subprocess.DEVNULL, env=env,
                                     preexec_fn=preexec or pinned("server"))
        deadline = t0 + timeout
        while udp_ports_bound(self.ports) < len(self.ports) or self.bind_failure():
            if self.proc.poll() is not None:
                self.close()
                raise SystemExit(f"{argv[0]} exited with {self.proc.returncode} before binding")
            failure = self.bind_failure()
            if failure:
                # Another program took a port between the check and the bind: the port shows
                # as bound, but not by this server.
                self.close()
                raise PortTaken(failure)
            if time.monotonic() > deadline:
                self.close()
                raise SystemExit(f"{argv[0]}: not all {len(self.ports)} ports bound in {timeout} s")
            # Reading /proc/net/udp costs more with every socket on the machine.
            time.sleep(0.0005 if len(self.ports) < 100 else 0.005)
        self.startup_s = time.monotonic() - t0

    @property
    def pid(self):
        return self.proc.pid

    def bind_failure(self):
        """The first "listen udp4 ..." line of relay-server's standard output, if any."""
        with open(self.outpath, "rb") as f:
            for line in f:
                if line.startswith(b"listen udp4 "):
                    return line.decode(errors="replace").strip()
        return None

    def close(self):
        stop(self.proc)
        self.errlog.close()
        self.outlog.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def relay_server(binary, base, count, workdir, metrics_port=None, series=None, **kw):
    conf = os.path.join(workdir, f"relay_conf_{count}.json")
    services = [{"port": base + i, "ip": "127.0.0.1", "key": KEY} for i in range(count)]
    doc = {"services": services}
    if metrics_port is not None:
        doc["metrics"] = {"ip": "127.0.0.1", "port": metrics_port}
        if series is not None:
            doc["metrics"]["services"] = series
    with open(conf, "w") as f:
        json.dump(doc, f)
    srv = Server([binary, conf], range(base, base + count), workdir, **kw)
    if metrics_port is not None:
        deadline = time.monotonic() + 120
        while not tcp_listening(metrics_port):
            if time.monotonic() > deadline:
                srv.close()
                raise SystemExit(f"the metrics endpoint on port {metrics_port} did not answer")
            time.sleep(0.05)
    return srv


def reference(binary, port, workdir, count=1, **kw):
    return Server([binary, str(port), str(count)], range(port, port + count), workdir, **kw)


def free_tcp_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_listening(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def scrape(port, gzip=False, timeout=30):
    """GET /metrics: (body bytes as received, seconds), or None when nothing answers."""
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{port}/metrics",
                                 headers={"Accept-Encoding": "gzip"} if gzip else {})
    t0 = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            body = r.read()
    except OSError:
        return None
    return body, time.monotonic() - t0


class Scraper:
    """Scrapes 127.0.0.1:port every `interval` seconds on a thread of its own until closed."""

    def __init__(self, port, interval):
        import threading
        self.port, self.interval, self.count = port, interval, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            if scrape(self.port, timeout=5) is not None:
                self.count += 1
            self.stop.wait(self.interval)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)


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


def socket_drops(port):
    """Datagrams dropped at the receive queue of the UDP socket on 127.0.0.1:port so far (the
    last column of /proc/net/udp), 0 when there is none."""
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            ip, prt = fields[1].split(":")
            if ip in (LOOPBACK_HEX, ANY_HEX) and int(prt, 16) == port:
                return int(fields[-1])
    return 0


def batch_sides(opts, bins, workdir):
    """The forwarders of the batch comparison: name -> start(base, count)."""
    sides = {"relay-server": lambda b, n: relay_server(bins["relay"], b, n, workdir)}
    if opts.before:
        sides["relay-server before"] = lambda b, n: relay_server(
            os.path.abspath(opts.before), b, n, workdir, errname="before.err")
    if bins.get("no_gso"):
        preload = {**os.environ, "LD_PRELOAD": bins["no_gso"]}
        sides["relay-server, GSO off"] = lambda b, n: relay_server(
            bins["relay"], b, n, workdir, errname="nogso.err", env=preload)
    sides["one per call"] = lambda b, n: reference(bins["reference"], b, workdir, n)
    sides["batched"] = lambda b, n: Server([bins["batched"], str(b), str(n)],
                                           range(b, b + n), workdir)
    sides["batched + GSO"] = lambda b, n: Server([bins["batched"], "--gso", str(b), str(n)],
                                                 range(b, b + n), workdir)
    return sides


def batch_runs(opts, bins, workdir):
    """Every forwarder in turn, --rounds times, per size and pair count: a flood (throughput,
    CPU per datagram), for one pair a ping-pong (RTT) and an unpaced overload (window 4096:
    the loss at the forwarder's own socket). {(size, pairs): {side: [result, ...]}}."""
    sides = batch_sides(opts, bins, workdir)
    results = {}
    for size in opts.sizes:
        for pairs in opts.batch_pairs:
            runs = {name: [] for name in sides}
            base = find_free_base(pairs)
            for rnd in range(opts.rounds):
                for name, start in sides.items():
                    r = {"load": os.getloadavg()[0]}
                    with start(base, pairs) as srv:
                        r["flood"] = loadgen(bins["loadgen"], "flood", base, srv.pid,
                                             ["--pairs", pairs, "--size", size, "--seconds",
                                              opts.flood_seconds, "--window", opts.window],
                                             timeout=opts.flood_seconds + 60)
                    if pairs == 1:
                        with start(base, 1) as srv:
                            r["pingpong"] = loadgen(bins["loadgen"], "pingpong", base, srv.pid,
                                                    ["--size", size, "--count", opts.pings],
                                                    timeout=90)
                        with start(base, 1) as srv:
                            before = socket_drops(base)
                            ov = loadgen(bins["loadgen"], "flood", base, srv.pid,
                                         ["--size", size, "--seconds", opts.flood_seconds,
                                          "--window", 4096], timeout=opts.flood_seconds + 60)
                            ov["socket_drops"] = socket_drops(base) - before
                            ov["socket_loss_pct"] = 100 * ov["socket_drops"] / max(ov["sent"], 1)
                            r["overload"] = ov
                    runs[name].append(r)
                    log(f"  size {size} pairs {pairs} round {rnd + 1} {name:22s}: "
                        f"{r['flood']['rx_per_s']:>9.0f} dgram/s, "
                        f"cpu {r['flood']['cpu_us_per_dgram']:.2f} us/dgram"
                        + (f", rtt p50 {r['pingpong']['p50_us']:.1f} us, overload loss at "
                           f"socket {r['overload']['socket_loss_pct']:.1f}%" if pairs == 1 else "")
                        + f" (load {r['load']:.1f})")
            results[(size, pairs)] = runs
    return results


BATCH_METRICS = [
    # (label, extractor, ratio shown, one pair only)
    ("datagrams/s", lambda r: r["flood"]["rx_per_s"], True, False),
    ("CPU per datagram, us", lambda r: r["flood"]["cpu_us_per_dgram"], True, False),
    ("RTT p50, us", lambda r: r["pingpong"]["p50_us"], True, True),
    ("RTT p99, us", lambda r: r["pingpong"]["p99_us"], True, True),
    ("overload (window 4096): loss at the socket, %",
     lambda r: r["overload"]["socket_loss_pct"], False, True),
    ("load average at the run", lambda r: r["load"], False, False),
]


def batch_table(results):
    # The ratios are medians of per-round ratios: each round ran every side back to back.
    sides = list(next(iter(results.values())).keys())
    refs = [n for n in ("one per call", "batched", "relay-server before") if n in sides]
    head = ("| size | pairs | metric | " + " | ".join(sides) + " | "
            + " | ".join(f"relay-server / {n}" for n in refs) + " |")
    lines = [head, "|" + "---:|" * 2 + "---|" + "---:|" * (len(sides) + len(refs))]
    for (size, pairs), runs in results.items():
        for label, get, ratio, one_pair in BATCH_METRICS:
            if one_pair and pairs != 1:
                continue
            digits = 2 if "CPU" in label else 1
            cells = [fmt(median([get(r) for r in runs[n]]), digits) for n in sides]
            ratios = []
            for n in refs:
                if not ratio:
                    ratios.append("-")
                    continue
                per = [get(a) / get(b) for a, b in zip(runs["relay-server"], runs[n]) if get(b)]
                ratios.append(f"{median(per):.2f}")
            lines.append(f"| {size} B | {pairs} | {label} | " + " | ".join(cells) + " | "
                         + " | ".join(ratios) + " |")
    return "\n".join(lines)


def metrics_ab_runs(opts, bins, base, workdir):
    """Metrics off / on (scraped) / baseline, alternately; {size: {side: [flood, ...]}}."""
    sides = ["off", "on"] + (["baseline"] if bins.get("baseline") else [])
    results = {}
    for size in opts.sizes:
        runs = {side: [] for side in sides}
        for rnd in range(opts.rounds):
            for side in sides:
                port = free_tcp_port() if side == "on" else None
                binary = bins["baseline"] if side == "baseline" else bins["relay"]
                with relay_server(binary, base, 1, workdir, metrics_port=port) as srv:
                    scraper = Scraper(port, opts.scrape_interval) if port else None
                    try:
                        fl = loadgen(bins["loadgen"], "flood", base, srv.pid,
                                     ["--size", size, "--seconds", opts.flood_seconds,
                                      "--window", opts.window], timeout=opts.flood_seconds + 30)
                    finally:
                        if scraper:
                            scraper.close()
                            fl["scrapes"] = scraper.count
                runs[side].append(fl)
                log(f"  size {size} round {rnd + 1} metrics {side:8s}: "
                    f"{fl['rx_per_s']:>9.0f} dgram/s, cpu {fl['cpu_us_per_dgram']:.3f} us/dgram"
                    + (f", {fl['scrapes']} scrapes" if "scrapes" in fl else ""))
        results[size] = runs
    return results


def metrics_ab_table(results):
    lines = ["| size | metric | metrics off | metrics on, scraped | on / off "
             "| median of pair ratios | without counters (baseline) | off / baseline |",
             "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for size, runs in results.items():
        for label, key in (("throughput, datagrams/s", "rx_per_s"),
                           ("relay CPU per datagram, us", "cpu_us_per_dgram")):
            get = lambda r: r[key]
            off = median([get(r) for r in runs["off"]])
            on = median([get(r) for r in runs["on"]])
            pair = median([get(a) / get(b) for a, b in zip(runs["on"], runs["off"]) if get(b)])
            digits = 3 if "CPU" in label else 1
            base_cells = "- | -"
            if "baseline" in runs:
                b = median([get(r) for r in runs["baseline"]])
                bp = median([get(a) / get(c) for a, c in zip(runs["off"], runs["baseline"])
                             if get(c)])
                base_cells = f"{fmt(b, digits)} | {bp:.3f}"
            lines.append(f"| {size} B | {label} | {fmt(off, digits)} | {fmt(on, digits)} "
                         f"| {on / off:.3f} | {pair:.3f} | {base_cells} |")
    return "\n".join(lines)


def metrics_scale(opts, bins, workdir):
    """--metrics-services services, without the endpoint and with it for each of
    --metrics-series ("services" of "metrics": all, active, none): memory, one scrape, idle.
    For "active", --metrics-active pairs are joined first (and stay admitted), on services
    spread evenly over all of them."""
    count, limit = scale_cap(opts.metrics_services)
    if limit and limit.startswith("the hard open-file limit"):
        # The endpoint needs descriptors of its own: its listening socket, civetweb's, and two
        # for each connection.
        count -= 32
    row = {"services": count, "cut_by": limit, "modes": {}}
    lim = with_open_file_limit(1024, count + 64)
    for side in ["off"] + opts.metrics_series:
        if side != "off":
            time.sleep(2)  # the previous server's sockets are gone
        for attempt in range(5):
            base = find_free_base(count)
            port = free_tcp_port() if side != "off" else None
            settle()
            try:
                srv = relay_server(bins["relay"], base, count, workdir, metrics_port=port,
                                   series=None if side in ("off", "all") else side,
                                   preexec=lim, timeout=180)
                break
            except PortTaken as e:
                log(f"  {count} services: {e}; again on other ports")
        else:
            raise SystemExit(f"{count} services: ports taken five times")
        with srv:
            time.sleep(1.0)
            if side == "off":
                row["rss_off_kib"] = vm_rss_kib(srv.pid)
                continue
            m = row["modes"][side] = {"rss_on_kib": vm_rss_kib(srv.pid), "active": 0}
            if side == "active" and opts.metrics_active > 0:
                pairs = min(opts.metrics_active, count)
                loadgen(bins["loadgen"], "flood", base, srv.pid,
                        ["--pairs", pairs, "--stride", count // pairs, "--size", 64,
                         "--seconds", 1, "--window", opts.window, "--room", "series"],
                        timeout=120)
                m["active"] = pairs
            log(f"  metrics \"services\": {side}, {m['active']} services with a pair")
            scrapes = []
            for i in range(opts.metrics_scrapes):
                cpu0 = proc_cpu_ms(srv.pid)
                body, secs = scrape(port, gzip=(i % 2 == 1), timeout=120)
                cpu1 = proc_cpu_ms(srv.pid)
                scrapes.append({"gzip": i % 2 == 1, "bytes": len(body), "s": secs,
                                "cpu_ms": cpu1 - cpu0})
                if i % 2 == 0:
                    text = body.decode()
                    m["series"] = sum(1 for line in text.splitlines()
                                      if line and not line.startswith("#"))
                log(f"  scrape {i + 1}{' (gzip)' if i % 2 else ''}: {len(body)} bytes in "
                    f"{secs * 1000:.0f} ms, relay CPU {cpu1 - cpu0:.0f} ms")
            m["scrapes"] = scrapes
            m["rss_after_scrapes_kib"] = vm_rss_kib(srv.pid)
            with open(f"/proc/{srv.pid}/status") as f:
                m["hwm_kib"] = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
            # The last scrape's reply is out before its families are freed: let that end.
            time.sleep(3)
            cpu0, t0 = proc_cpu_ms(srv.pid), time.monotonic()
            cs0 = context_switches(srv.pid)
            time.sleep(opts.idle_seconds)
            m["idle_cpu_ms"] = proc_cpu_ms(srv.pid) - cpu0
            m["idle_ctxsw"] = context_switches(srv.pid) - cs0
            m["idle_s"] = time.monotonic() - t0
    if "all" in row["modes"]:
        row.update(row["modes"]["all"])  # the figures of the endpoint as it is by default
    return row


def metrics_scale_table(row):
    n = row["services"]
    plain = [s for s in row["scrapes"] if not s["gzip"]]
    gz = [s for s in row["scrapes"] if s["gzip"]]
    m = lambda xs, k: median([x[k] for x in xs])
    lines = ["| figure | value |", "|---|---:|"]
    if row["cut_by"]:
        lines.append(f"| services (cut by {row['cut_by']}) | {n:,} |")
    else:
        lines.append(f"| services | {n:,} |")
    lines += [
        f"| series in one scrape | {row['series']:,} |",
        f"| scrape size, plain text | {m(plain, 'bytes') / 1e6:.1f} MB |",
        f"| scrape size, gzip (as Prometheus asks) | {m(gz, 'bytes') / 1e6:.2f} MB |",
        f"| scrape time, plain (median of {len(plain)}) | {m(plain, 's') * 1000:.0f} ms |",
        f"| scrape time, gzip (median of {len(gz)}) | {m(gz, 's') * 1000:.0f} ms |",
        f"| relay CPU per scrape, plain | {m(plain, 'cpu_ms'):.0f} ms |",
        f"| relay CPU per scrape, gzip | {m(gz, 'cpu_ms'):.0f} ms |",
        f"| VmRSS without endpoint / with, before scraping | {row['rss_off_kib']:,} / "
        f"{row['rss_on_kib']:,} KiB |",
        f"| endpoint's memory per service, before scraping | "
        f"{(row['rss_on_kib'] - row['rss_off_kib']) * 1024 / n:.0f} B |",
        f"| VmRSS after the scrapes / peak (VmHWM) | {row['rss_after_scrapes_kib']:,} / "
        f"{row['hwm_kib']:,} KiB |",
        f"| idle CPU between scrapes ({row['idle_s']:.0f} s) | {row['idle_cpu_ms']:.0f} ms, "
        f"{row['idle_ctxsw']} context switches |",
    ]
    return "\n".join(lines)


def metrics_series_table(row):
    """The modes side by side: one column per "services" value measured."""
    modes = list(row["modes"])
    med = lambda mode, gz, k: median([x[k] for x in row["modes"][mode]["scrapes"]
                                      if x["gzip"] == gz])
    rows = [
        ("services with a pair", lambda d, o: f"{row['modes'][o]['active']:,}"),
        ("series in one scrape", lambda d, o: f"{d['series']:,}"),
        ("scrape size, plain", lambda d, o: f"{med(o, False, 'bytes') / 1e6:.3f} MB"),
        ("scrape size, gzip", lambda d, o: f"{med(o, True, 'bytes') / 1e3:.1f} kB"),
        ("scrape time, plain", lambda d, o: f"{med(o, False, 's') * 1000:.0f} ms"),
        ("scrape time, gzip", lambda d, o: f"{med(o, True, 's') * 1000:.0f} ms"),
        ("relay CPU per scrape, plain", lambda d, o: f"{med(o, False, 'cpu_ms'):.0f} ms"),
        ("relay CPU per scrape, gzip", lambda d, o: f"{med(o, True, 'cpu_ms'):.0f} ms"),
        ("peak memory over no endpoint (VmHWM - VmRSS off)",
         lambda d, o: f"{(d['hwm_kib'] - row['rss_off_kib']) / 1024:.0f} MiB"),
        ("idle CPU between scrapes",
         lambda d, o: f"{d['idle_cpu_ms']:.0f} ms in {d['idle_s']:.0f} s"),
    ]
    lines = ["| figure | " + " | ".join(f'"{o}"' for o in modes) + " |",
             "|---|" + "---:|" * len(modes)]
    for name, get in rows:
        lines.append(f"| {name} | " + " | ".join(get(row["modes"][o], o) for o in modes) + " |")
    return "\n".join(lines)


def scale_runs(opts, bins, workdir):
    """One fresh start per configuration, from the smallest up; within each, every pair count is
    measured against the reference forwarder alternately, --scale-rounds times."""
    rows = []
    for wanted in opts.scale:
        count, limit = scale_cap(wanted)
        row = {"wanted": wanted, "services": count, "cut_by": limit, "flood": {}}
        if limit:
            log(f"  {wanted} services exceed {limit}: running {count}")
        for attempt in range(3):
            row.pop("failed", None)
            row["flood"] = {}
            try:
                scale_row(opts, bins, workdir, row)
                break
            except PortTaken as e:
                row["failed"] = str(e)
                log(f"  {count} services: {e}; again on other ports")
            except (SystemExit, subprocess.SubprocessError, OSError) as e:
                row["failed"] = str(e)
                log(f"  {count} services: failed: {e}")
                break
        rows.append(row)
    rows_ok = [r for r in rows if "failed" not in r]
    one = next((r for r in rows_ok if r["services"] == 1), None)
    for r in rows_ok:
        n = r["services"]
        r["kernel_per_service_kib"] = r["kernel_kib"] / n
        if one and n > 1:
            r["rss_per_service_kib"] = (r["rss_kib"] - one["rss_kib"]) / (n - 1)
            r["startup_per_service_ms"] = (r["startup_ms"] - one["startup_ms"]) / (n - 1)
    return rows


def scale_row(opts, bins, workdir, row):
    """One configuration of `row["services"]` services, measured into `row`."""
    count = row["services"]
    base = find_free_base(count)
    row["ports"] = f"{base}-{base + count - 1}"
    settle()
    before = meminfo()
    lim = with_open_file_limit(1024, count + 64)
    with relay_server(bins["relay"], base, count, workdir, preexec=lim,
                      timeout=120) as srv:
        row["startup_ms"] = srv.startup_s * 1000
        row["threads"] = thread_count(srv.pid)
        row["nofile_soft"], row["nofile_hard"] = open_file_limits(srv.pid)
        # The workers log their enter lines and reach their first receive.
        time.sleep(1.0)
        after = meminfo()
        row["rss_kib"] = vm_rss_kib(srv.pid)
        row["kernel_kib"] = kernel_kib(after) - kernel_kib(before)
        row["memfree_drop_kib"] = before["MemFree"] - after["MemFree"]
        cpu0, cs0 = proc_cpu_ms(srv.pid), context_switches(srv.pid)
        t0 = time.monotonic()
        time.sleep(opts.idle_seconds)
        idle_s = time.monotonic() - t0
        cpu1, cs1 = proc_cpu_ms(srv.pid), context_switches(srv.pid)
        row["idle_s"] = idle_s
        row["idle_cpu_ms"] = cpu1 - cpu0
        row["idle_ctxsw"] = cs1 - cs0
        log(f"  {count} services: start-up to all bound {row['startup_ms']:.0f} ms, "
            f"open files {row['nofile_soft']}/{row['nofile_hard']}, "
            f"VmRSS {row['rss_kib']} KiB, kernel +{row['kernel_kib']} KiB, "
            f"idle {row['idle_cpu_ms']:.0f} ms CPU / {row['idle_ctxsw']} switches "
            f"in {idle_s:.0f} s")
        for pairs in [p for p in opts.scale_pairs if p <= count]:
            stride = count // pairs
            runs = {"relay": [], "reference": []}
            for rnd in range(opts.scale_rounds):
                runs["relay"].append(loadgen(
                    bins["loadgen"], "flood", base, srv.pid,
                    ["--pairs", pairs, "--stride", stride, "--size", opts.scale_size,
                     "--seconds", opts.scale_seconds, "--window", opts.window,
                     "--room", f"scale-{pairs}-{rnd}"],
                    timeout=opts.scale_seconds + 120))
                with start_reference(bins, workdir, pairs) as ref:
                    runs["reference"].append(loadgen(
                        bins["loadgen"], "flood", ref.ports[0], ref.pid,
                        ["--pairs", pairs, "--size", opts.scale_size,
                         "--seconds", opts.scale_seconds, "--window", opts.window],
                        timeout=opts.scale_seconds + 120))
                log(f"    {pairs:4d} pairs (every {stride}th service), round {rnd + 1}: "
                    f"relay {runs['relay'][-1]['rx_per_s']:.0f}/s, "
                    f"reference {runs['reference'][-1]['rx_per_s']:.0f}/s")
            row["flood"][pairs] = runs


def start_reference(bins, workdir, count):
    """The reference forwarder on `count` free ports; a port taken by another program between
    the check and the bind makes it exit, and it is started again on other ports."""
    for attempt in range(3):
        try:
            return reference(bins["reference"], find_free_base(count), workdir, count=count,
                             preexec=with_open_file_limit(1024, count + 64))
        except SystemExit as e:
            if attempt == 2:
                raise
            log(f"    reference: {e}; again on other ports")


def settle():
    """Lets the memory of a server that just ended be returned before the next is measured."""
    time.sleep(2.0)


def scale_table(rows, pairs_list):
    lines = ["| services | threads | open files soft/hard | start-up to all bound, ms "
             "| VmRSS, KiB | per service, KiB | kernel memory, KiB | per service, KiB "
             "| idle CPU, ms / context switches |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        if "failed" in r:
            lines.append(f"| {r['services']} | failed: {r.get('failed', '?')} |||||||| ")
            continue
        per_rss = r.get("rss_per_service_kib")
        lines.append(
            f"| {r['services']}{' (cut by ' + r['cut_by'] + ')' if r['cut_by'] else ''} "
            f"| {r['threads']} | {r['nofile_soft']}/{r['nofile_hard']} "
            f"| {r['startup_ms']:.0f} | {r['rss_kib']:,} "
            f"| {'-' if per_rss is None else f'{per_rss:.1f}'} | {r['kernel_kib']:,} "
            f"| {r['kernel_per_service_kib']:.1f} "
            f"| {r['idle_cpu_ms']:.0f} / {r['idle_ctxsw']} in {r['idle_s']:.0f} s |")
    lines += ["", "| services | active pairs | relay-server, datagrams/s | reference, datagrams/s "
              "| median of pair ratios | worst loss %, relay / reference |",
              "|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        for p in pairs_list:
            runs = r["flood"].get(p) if "failed" not in r else None
            if not runs:
                continue
            rel = [f["rx_per_s"] for f in runs["relay"]]
            ref = [f["rx_per_s"] for f in runs["reference"]]
            ratios = [a / b for a, b in zip(rel, ref) if b]
            lines.append(
                f"| {r['services']} | {p} | {fmt(median(rel))} | {fmt(median(ref))} "
                f"| {median(ratios):.2f} "
                f"| {max(f['loss_pct'] for f in runs['relay']):.2f} / "
                f"{max(f['loss_pct'] for f in runs['reference']):.2f} |")
    return "\n".join(lines)


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def neighbour_runs(opts, bins, workdir):
    """A pair floods service 1; alternately with and without a spray of datagrams that the relay
    drops with a log line each (standard error to a file). The spray goes either at service 0 of
    the same process, which shares the log and its lock with the pair's worker, or, as the
    control, at a second relay-server process with a log of its own: equal ratios mean that the
    shared log costs the neighbour nothing beyond the CPU that the sprayed worker takes."""
    base = find_free_base(3)
    results = {}
    with relay_server(bins["relay"], base, 2, workdir, errname="neighbour.err") as srv, \
            relay_server(bins["relay"], base + 2, 1, workdir, errname="neighbour-other.err") as other:
        targets = [("same process", srv, base), ("another process", other, base + 2)]
        for rate in opts.spray_rates:
            for where, target, port in targets:
                runs = []
                for rnd in range(opts.rounds):
                    pair = {}
                    for sprayed in (False, True):
                        spray = None
                        lines_before = count_lines(target.errpath)
                        if sprayed:
                            spray = subprocess.Popen(
                                [bins["loadgen"], "spray", "--port", str(port), "--size", "64",
                                 "--seconds", str(opts.flood_seconds + 1.0), "--rate", str(rate)],
                                stdout=subprocess.PIPE, text=True, preexec_fn=pinned("loadgen"))
                        try:
                            fl = loadgen(bins["loadgen"], "flood", base + 1, srv.pid,
                                         ["--size", 64, "--seconds", opts.flood_seconds,
                                          "--window", opts.window,
                                          "--room", f"n-{rate}-{where[0]}-{rnd}-{sprayed}"],
                                         timeout=opts.flood_seconds + 30)
                        finally:
                            sp = None
                            if spray:
                                out, _ = spray.communicate(timeout=opts.flood_seconds + 30)
                                sp = json.loads(out)
                        fl["log_lines"] = count_lines(target.errpath) - lines_before
                        fl["spray"] = sp
                        pair["spray" if sprayed else "quiet"] = fl
                        os.truncate(target.errpath, 0)
                    runs.append(pair)
                    log(f"  spray {'full speed' if rate == 0 else f'{rate}/s'} into {where}, "
                        f"round {rnd + 1}: pair {pair['quiet']['rx_per_s']:.0f}/s quiet, "
                        f"{pair['spray']['rx_per_s']:.0f}/s sprayed "
                        f"({pair['spray']['spray']['tx_per_s']:.0f} hostile/s, "
                        f"{pair['spray']['log_lines']} log lines)")
                results[f"{rate} {where}"] = {"rate": rate, "where": where, "runs": runs}
    return results


def neighbour_table(results):
    lines = ["| spray | sprayed service in | hostile datagrams/s sent | log lines/s written | pair quiet, datagrams/s "
             "| pair sprayed, datagrams/s | median of pair ratios sprayed / quiet "
             "| relay CPU per relayed datagram, us, quiet / sprayed |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    for entry in results.values():
        rate, where, runs = entry["rate"], entry["where"], entry["runs"]
        quiet = [r["quiet"] for r in runs]
        spr = [r["spray"] for r in runs]
        lines.append(
            f"| {'full speed' if rate == 0 else f'{rate:,}/s'} | {where} "
            f"| {fmt(median([s['spray']['tx_per_s'] for s in spr]))} "
            f"| {fmt(median([s['log_lines'] / s['spray']['seconds'] for s in spr]))} "
            f"| {fmt(median([q['rx_per_s'] for q in quiet]))} "
            f"| {fmt(median([s['rx_per_s'] for s in spr]))} "
            f"| {median([s['rx_per_s'] / q['rx_per_s'] for q, s in zip(quiet, spr)]):.3f} "
            f"| {median([q['cpu_us_per_dgram'] for q in quiet]):.2f} / "
            f"{median([s['cpu_us_per_dgram'] for s in spr]):.2f} |")
    return "\n".join(lines)


def micro(bins, min_time, key="micro"):
    out = subprocess.run([bins[key], f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"{os.path.basename(bins[key])} failed: {out.stderr.strip()}")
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
                    default=[1, 1000, 5000, 10000, 20000])
    ap.add_argument("--scale-pairs", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1, 16, 256, 1024])
    ap.add_argument("--scale-size", type=int, default=64)
    ap.add_argument("--scale-seconds", type=float, default=1.0)
    ap.add_argument("--scale-rounds", type=int, default=3,
                    help="relay/reference pairs of floods per pair count; figures are medians")
    ap.add_argument("--idle-seconds", type=float, default=30.0)
    ap.add_argument("--spray-rates", type=lambda s: [int(x) for x in s.split(",")],
                    default=[0, 20000], help="hostile datagrams/s, 0 for full speed")
    ap.add_argument("--scale-only", action="store_true", help="run the scale part alone")
    ap.add_argument("--metrics-only", action="store_true", help="run the metrics part alone")
    ap.add_argument("--scrape-interval", type=float, default=0.5,
                    help="seconds between scrapes during the metrics-on floods")
    ap.add_argument("--metrics-services", type=int, default=20000)
    ap.add_argument("--metrics-scrapes", type=int, default=6,
                    help="scrapes at --metrics-services, plain and gzip alternately")
    ap.add_argument("--metrics-series", type=lambda s: s.split(","),
                    default=["all", "active", "none"],
                    help="the \"services\" values of \"metrics\" to measure at scale")
    ap.add_argument("--metrics-active", type=int, default=200,
                    help="pairs joined (one per service) before scraping with \"active\"")
    ap.add_argument("--baseline", help="a relay-server without counters, as a third A/B side")
    ap.add_argument("--before", help="another relay-server build (main's, say) as a side of "
                                     "the batch comparison")
    ap.add_argument("--batch-pairs", type=lambda s: [int(x) for x in s.split(",")],
                    default=[1, 64], help="pair counts of the batch comparison (a service each)")
    ap.add_argument("--micro-min-time", default="0.2")
    ap.add_argument("--pin", action="store_true",
                    help="servers on the last CPU, the load generator on the others")
    ap.add_argument("--skip", default="",
                    help="comma list of parts to skip: ab,batch,scale,neighbour,micro,metrics "
                         "(metrics-ab: its on/off floods alone)")
    ap.add_argument("--markdown", help="also write the tables to this file")
    ap.add_argument("--json", help="also write the raw results to this file")
    opts = ap.parse_args()
    if not 1 <= opts.rounds <= 50:
        ap.error("--rounds must be 1..50")
    if not 1 <= opts.scale_rounds <= 20:
        ap.error("--scale-rounds must be 1..20")
    skip = set(filter(None, opts.skip.split(",")))
    if opts.scale_only:
        skip |= {"ab", "batch", "neighbour", "micro", "metrics"}
    if opts.metrics_only:
        skip |= {"ab", "batch", "scale", "neighbour", "micro"}
    if opts.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            ap.error("--pin needs at least two CPUs")
        PIN["server"], PIN["loadgen"] = {cpus[-1]}, set(cpus[:-1])

    build = os.path.abspath(opts.build)
    bins = {"relay": os.path.join(build, "relay-server"),
            "loadgen": os.path.join(build, "bench", "relay_loadgen"),
            "reference": os.path.join(build, "bench", "reference_forwarder"),
            "batched": os.path.join(build, "bench", "batched_forwarder"),
            "micro": os.path.join(build, "bench", "auth_decode_bench"),
            "log": os.path.join(build, "bench", "log_line_bench")}
    for name, path in bins.items():
        if name in ("micro", "log") and "micro" in skip:
            continue
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: run `make bench` first")
    if opts.baseline:
        bins["baseline"] = os.path.abspath(opts.baseline)
    no_gso = os.path.join(build, "bench", "no_udp_gso.so")
    if os.access(no_gso, os.R_OK):
        bins["no_gso"] = no_gso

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
        if "batch" not in skip:
            log(f"batch: {opts.rounds} rounds x sizes {opts.sizes} x pairs {opts.batch_pairs}")
            bt = batch_runs(opts, bins, workdir)
            raw["batch"] = {f"{k[0]}B/{k[1]}": v for k, v in bt.items()}
            out.append(f"### relay-server against forwarders with one datagram a call and with "
                       f"batches (medians of {opts.rounds} rounds, each side in turn; flood "
                       f"{opts.flood_seconds:g} s, window {opts.window}; {opts.pings} pings; "
                       f"ratios: medians of per-round ratios)\n\n" + batch_table(bt))
        if "scale" not in skip:
            log(f"scale: {opts.scale} services")
            rows = scale_runs(opts, bins, workdir)
            raw["scale"] = rows
            out.append(f"### relay-server at scale (started under a soft open-file limit of "
                       f"1024; idle {opts.idle_seconds:g} s; {opts.scale_size}-byte floods of "
                       f"{opts.scale_seconds:g} s, window {opts.window}, against the reference "
                       f"forwarder, {opts.scale_rounds} alternating pairs each)\n\n"
                       + scale_table(rows, opts.scale_pairs))
        if "neighbour" not in skip:
            log(f"neighbours: spray rates {opts.spray_rates}")
            nb = neighbour_runs(opts, bins, workdir)
            raw["neighbour"] = nb
            out.append(f"### a pair's throughput while another service is sprayed by a node "
                       f"that is not admitted (64-byte datagrams, flood {opts.flood_seconds:g} s, "
                       f"{opts.rounds} alternating pairs, standard error to a file)\n\n"
                       + neighbour_table(nb))
        if "metrics" not in skip and "metrics-ab" not in skip:
            log(f"metrics: off/on A/B, {opts.rounds} rounds x sizes {opts.sizes}")
            base = find_free_base(1)
            mab = metrics_ab_runs(opts, bins, base, workdir)
            raw["metrics_ab"] = mab
            out.append(f"### metrics endpoint off vs on (on: scraped every "
                       f"{opts.scrape_interval:g} s during the flood; medians of {opts.rounds} "
                       f"alternating rounds; flood {opts.flood_seconds:g} s, window "
                       f"{opts.window})\n\n" + metrics_ab_table(mab))
        if "metrics" not in skip:
            log(f"metrics: {opts.metrics_services} services")
            ms = metrics_scale(opts, bins, workdir)
            raw["metrics_scale"] = ms
            if "all" in ms["modes"]:
                out.append(f"### metrics endpoint at {ms['services']:,} services (every service "
                           f"idle; idle CPU over {opts.idle_seconds:g} s)\n\n"
                           + metrics_scale_table(ms))
            out.append(f"### \"services\" of \"metrics\" at {ms['services']:,} services "
                       f"(medians of {opts.metrics_scrapes // 2} scrapes each)\n\n"
                       + metrics_series_table(ms))
        if "micro" not in skip:
            log("micro-benchmarks")
            out.append("### auth request decoding (auth_decode_bench)\n\n"
                       + micro(bins, opts.micro_min_time))
            out.append("### one log line to standard error in a file: the logger against "
                       "formatting every line (log_line_bench)\n\n"
                       + micro(bins, opts.micro_min_time, key="log"))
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
