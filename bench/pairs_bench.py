#!/usr/bin/env python3
"""Memory and keepalive CPU of relay-server with a pair on every service, side by side.

For each round, each server binary given runs in turn on a fresh process with SERVICES services
on consecutive 127.0.0.1 ports:

1. idle: VmRSS one second after every port is bound, nobody joined;
2. pairs: a pair of plain UDP sockets joins every service (real auth requests, answered), and
   each node sends a zero-length datagram every KEEPALIVE seconds (relay-client's keepalive,
   default 2 s; the nodes' sends spread evenly over the interval) for SECONDS: the relay's CPU
   (utime + stime of /proc/PID/stat, all threads) per relayed keepalive, and VmRSS;
3. load: every node sends BURSTS bursts of BURST datagrams of SIZE bytes to its partner, so that
   every worker's receive batch fills; VmRSS afterwards, and its growth over the pairs' figure
   per service.

  bench/pairs_bench.py --server now=build-bench/relay-server --server before=OLD/relay-server \
      [--services 1000] [--keepalive 2] [--seconds 20] [--rounds 2] [--size 1200]

Medians over the rounds, and the ratio of each server's figures to the first one's (per round,
then the median), so that the machine's noise cancels.
"""
import argparse
import json
import os
import resource
import selectors
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import KEY, find_free_base, proc_cpu_ms, relay_server  # noqa: E402


def vmrss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def drain(socks):
    got = 0
    for s in socks:
        try:
            while True:
                s.recv(2048)
                got += 1
        except BlockingIOError:
            pass
    return got


def join_pairs(base, count, timeout=30):
    """Two admitted nodes on each service; returns the sockets, a and b alternately."""
    socks = []
    pending = {}
    sel = selectors.DefaultSelector()
    for i in range(count):
        for node in ("a", "b"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(("127.0.0.1", base + i))
            s.setblocking(False)
            req = ("\xff" + json.dumps({"cmd": 1, "id": node, "key": KEY,
                                         "roomid": f"pair{i}", "type": 1})).encode("latin-1")
            s.send(req)
            pending[s] = req
            sel.register(s, selectors.EVENT_READ)
            socks.append(s)
    deadline = time.monotonic() + timeout
    last_send = time.monotonic()
    while pending:
        if time.monotonic() > deadline:
            raise SystemExit(f"{len(pending)} nodes not admitted within {timeout} s")
        for key, _ in sel.select(0.2):
            s = key.fileobj
            try:
                data = s.recv(2048)
            except (BlockingIOError, ConnectionRefusedError):
                continue
            if data.startswith(b"\xff") and s in pending:
                if b'"success"' not in data:
                    raise SystemExit(f"auth refused: {data!r}")
                del pending[s]
        if time.monotonic() - last_send > 1:  # a request lost in a full queue is sent again
            for s, req in pending.items():
                s.send(req)
            last_send = time.monotonic()
    sel.close()
    return socks


def keepalives(pid, socks, interval, seconds):
    """Each node sends b"" every `interval` s, spread evenly; relay CPU per relayed keepalive."""
    n = len(socks)
    step = interval / n
    drain(socks)
    cpu0 = proc_cpu_ms(pid)
    t0 = time.monotonic()
    sent = got = 0
    i = 0
    while True:
        now = time.monotonic()
        if now - t0 >= seconds:
            break
        due = int((now - t0) / step)
        while sent < due:
            socks[i].send(b"")
            i = (i + 1) % n
            sent += 1
        got += drain(socks)
        time.sleep(0.002)
    deadline = time.monotonic() + 0.5
    while got < sent and time.monotonic() < deadline:
        got += drain(socks)
        time.sleep(0.01)
    elapsed = time.monotonic() - t0
    cpu = proc_cpu_ms(pid) - cpu0
    return {"keepalives_sent": sent, "keepalives_relayed": got, "seconds": elapsed,
            "cpu_ms": cpu, "us_per_keepalive": cpu * 1000 / max(got, 1),
            "core_share": cpu / 1000 / elapsed}


def bursts(socks, count, size, rounds):
    payload = b"\x01" * size
    got = 0
    for _ in range(rounds):
        for s in socks:
            for _ in range(count):
                try:
                    s.send(payload)
                except (BlockingIOError, ConnectionRefusedError):
                    break
        got += drain(socks)
        time.sleep(0.2)
        got += drain(socks)
    time.sleep(0.5)
    return got + drain(socks)


def one_run(binary, opts, workdir):
    base = find_free_base(opts.services)
    srv = relay_server(binary, base, opts.services, workdir)
    socks = []
    try:
        time.sleep(1)
        r = {"load": load_average(), "rss_idle": vmrss_kib(srv.pid)}
        socks = join_pairs(base, opts.services)
        r.update(keepalives(srv.pid, socks, opts.keepalive, opts.seconds))
        r["rss_pairs"] = vmrss_kib(srv.pid)
        r["load_relayed"] = bursts(socks, opts.burst, opts.size, opts.bursts)
        r["rss_load"] = vmrss_kib(srv.pid)
        r["load_growth_per_service"] = (r["rss_load"] - r["rss_idle"]) / opts.services
        r["burst_growth_per_service"] = (r["rss_load"] - r["rss_pairs"]) / opts.services
        return r
    finally:
        for s in socks:
            s.close()
        srv.close()


FIGURES = [
    ("VmRSS idle, KiB", "rss_idle", "{:,.0f}"),
    ("VmRSS with a pair on every service, keepalives only, KiB", "rss_pairs", "{:,.0f}"),
    ("VmRSS after every pair's bursts, KiB", "rss_load", "{:,.0f}"),
    ("growth after the bursts over idle, KiB per service", "load_growth_per_service", "{:.1f}"),
    ("growth after the bursts over the pairs' figure, KiB per service",
     "burst_growth_per_service", "{:.1f}"),
    ("keepalives relayed", "keepalives_relayed", "{:,.0f}"),
    ("relay CPU per keepalive, us", "us_per_keepalive", "{:.2f}"),
    ("relay CPU for the keepalives, % of a core", "core_share", "{:.2%}"),
    ("datagrams relayed in the bursts", "load_relayed", "{:,.0f}"),
    ("load average at the start", "load", "{:.1f}"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", action="append", required=True, help="LABEL=PATH")
    ap.add_argument("--services", type=int, default=1000)
    ap.add_argument("--keepalive", type=float, default=2.0)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--size", type=int, default=1200)
    ap.add_argument("--burst", type=int, default=64)
    ap.add_argument("--bursts", type=int, default=5)
    ap.add_argument("--json")
    opts = ap.parse_args()
    servers = [s.split("=", 1) for s in opts.server]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * opts.services + 64
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    runs = {label: [] for label, _ in servers}
    with tempfile.TemporaryDirectory(prefix=f"pairs_bench.{os.getpid()}.") as workdir:
        for rnd in range(opts.rounds):
            for label, path in servers:
                r = one_run(path, opts, workdir)
                runs[label].append(r)
                print(f"round {rnd + 1} {label}: " + ", ".join(
                    f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                    for k, v in r.items()), file=sys.stderr, flush=True)
    with open("/proc/loadavg") as f:
        end_load = f.read().split()[0]
    print(f"{opts.services} services, a pair each, keepalive every {opts.keepalive:g} s for "
          f"{opts.seconds:g} s, then {opts.bursts} bursts of {opts.burst} x {opts.size} B per "
          f"node; {os.cpu_count()} cores, load average {end_load} at the end; medians of "
          f"{opts.rounds} rounds\n")
    first = servers[0][0]
    head = "| figure | " + " | ".join(l for l, _ in servers) + " | " + " | ".join(
        f"{l} / {first}" for l, _ in servers[1:]) + " |"
    print(head)
    print("|---|" + "---:|" * (2 * len(servers) - 1))
    for name, key, fmt in FIGURES:
        cells = [fmt.format(statistics.median(r[key] for r in runs[l])) for l, _ in servers]
        ratios = []
        for l, _ in servers[1:]:
            pairs = [a[key] / b[key] for a, b in zip(runs[l], runs[first]) if b[key]]
            ratios.append(f"{statistics.median(pairs):.2f}" if pairs else "-")
        print(f"| {name} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(runs, f, indent=1)


if __name__ == "__main__":
    main()
