#!/usr/bin/env python3
"""What a relay restart costs a pair of relay-client nodes, two clients side by side in one run.

Usage: bench/restart_bench.py --client-a BIN [--client-b BIN] [--build DIR] [--rounds N]
                              [--rounds-a N] [--steady SECONDS] [--keepalive-cost SECONDS] [--markdown FILE]

Everything runs on 127.0.0.1. A relay-server with one service (from --build, default build/)
and two `relay-client --stdio` nodes at their default options, named a and b.

1. Outage. For each client binary (A: --client-a, e.g. a build of the previous version; B:
   --client-b, default the one in --build) and each case, --rounds times:
     both   a and b each send a line every 20 ms;
     one    a sends a line every 20 ms, b sends nothing (it reads);
     idle   neither sends for 5 s before the restart; both start when the new relay is up.
   Each case runs 5 s in its state before the kill.
   The relay is killed (SIGKILL) and started again 0.5 s later on the same configuration. The
   outage is the time from the new relay's port being bound to the first line that has
   passed: both ways for "both" and "idle", a to b for "one". Two variants of the 0.5 s down:
     refused  nothing listens, so the system answers the nodes' datagrams with port-unreachable
              (a relay process that died on a host that is up, on a path that lets ICMP back);
     silent   a socket holds the port and reads nothing, so datagrams vanish without a word (a
              path that drops ICMP, or a relay host that is down).
   With each outage: the lines that the new relay logged until both ways flowed and 3 s more,
   less its start-up lines: the restart's cost in log lines for the pair.
2. Steady log lines (--steady SECONDS, default 0: skipped): a flowing pair (both send every
   20 ms) and an idle pair per client binary, all at once, each on a relay of its own; the
   relay's log lines after both nodes were admitted, per pair per hour.
3. Keepalive cost (--keepalive-cost SECONDS, default 0: skipped): an admitted pair of plain UDP
   sockets sends zero-length datagrams both ways at 10,000 a second (the rate that 10,000 idle
   pairs with a 2 s keepalive make) for SECONDS; the relay's CPU time (utime + stime of
   /proc/PID/stat) per relayed datagram. Extrapolated to 20,000 pairs for keepalive intervals
   of 1, 2, 5 and 25 s.
Results go to standard output as a table (and to --markdown FILE).
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import find_free_base, log, proc_cpu_ms, stop, udp_ports_bound  # noqa: E402

KEY = "restart-bench-key"
PACE = 0.020  # seconds between the lines of a sending node
DOWN = 0.5    # seconds between the kill and the new start
BOUND = 120   # seconds: an outage longer than this is reported as "> BOUND"


class Relay:
    def __init__(self, binary, port, workdir, name):
        self.port = port
        conf = os.path.join(workdir, f"{name}.json")
        with open(conf, "w") as f:
            json.dump({"services": [{"port": port, "ip": "127.0.0.1", "key": KEY}]}, f)
        self.errpath = os.path.join(workdir, f"{name}.{time.monotonic_ns()}.log")
        self.err = open(self.errpath, "w")
        self.proc = subprocess.Popen([binary, conf], stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=self.err)
        deadline = time.monotonic() + 10
        while udp_ports_bound([port]) == 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"relay-server did not bind {port}: see {self.errpath}")
            time.sleep(0.002)
        self.up = time.monotonic()

    def lines(self):
        self.err.flush()
        with open(self.errpath, errors="replace") as f:
            return f.read().count("\n")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        self.err.close()

    def close(self):
        stop(self.proc)
        self.err.close()


class Node:
    """A relay-client --stdio; lines that it prints are kept with their arrival times."""

    def __init__(self, binary, port, name, peer_prefix):
        env = dict(os.environ, RELAY_KEY=KEY)
        self.proc = subprocess.Popen(
            [binary, "--server", f"127.0.0.1:{port}", "--id", name, "--room", "bench", "--stdio"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.name = name
        self.arrivals = []  # monotonic times of lines from the other node
        self.err = []
        self.lock = threading.Lock()
        self.sending = False
        self.sent = 0
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        threading.Thread(target=self._send, daemon=True).start()

    def _read_out(self):
        for _ in self.proc.stdout:
            with self.lock:
                self.arrivals.append(time.monotonic())

    def _read_err(self):
        for line in self.proc.stderr:
            with self.lock:
                self.err.append(line.decode(errors="replace"))

    def _send(self):
        while self.proc.poll() is None:
            if self.sending:
                self.sent += 1
                try:
                    self.proc.stdin.write(f"{self.name}{self.sent}\n".encode())
                    self.proc.stdin.flush()
                except (BrokenPipeError, ValueError):
                    return
            time.sleep(PACE)  # the pace of the traffic, not a synchronisation

    def first_after(self, t):
        with self.lock:
            return next((a for a in self.arrivals if a > t), None)

    def said(self, text):
        with self.lock:
            return any(text in line for line in self.err)

    def close(self):
        self.sending = False
        stop(self.proc)


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def outage_run(relay_bin, client_bin, case, variant, workdir):
    port = find_free_base(1)
    relay = Relay(relay_bin, port, workdir, "relay")
    a = Node(client_bin, port, "a", "b")
    b = Node(client_bin, port, "b", "a")
    try:
        for n in (a, b):
            if not wait_for(lambda: n.said("admitted"), 10):
                raise SystemExit(f"{n.name} not admitted: {''.join(n.err)}")
        # The pair relays before the restart (b sends nothing at all in "one": a hears only its
        # keepalives, as a node that only sends does).
        a.sending = True
        b.sending = case != "one"
        start = time.monotonic()
        flowing = (lambda: b.first_after(start)) if case == "one" else \
            (lambda: a.first_after(start) and b.first_after(start))
        if not wait_for(flowing, 10):
            raise SystemExit("the pair does not relay before the restart")
        if case == "idle":
            a.sending = b.sending = False
        wait_for(lambda: False, 5)
        relay.kill()
        holder = None
        if variant == "silent":
            holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            holder.bind(("127.0.0.1", port))
        wait_for(lambda: False, DOWN)
        if holder:
            holder.close()
        relay = Relay(relay_bin, port, workdir, "relay")
        up = relay.up
        base_lines = relay.lines()
        if case == "idle":
            a.sending = b.sending = True
        if case == "one":
            done = lambda: b.first_after(up)
        else:
            done = lambda: a.first_after(up) and b.first_after(up)
        if not wait_for(done, BOUND):
            return None, None
        resumed = max(t for t in (a.first_after(up), b.first_after(up)) if t) \
            if case != "one" else b.first_after(up)
        wait_for(lambda: False, 3)
        return resumed - up, relay.lines() - base_lines
    finally:
        a.close()
        b.close()
        relay.close()


def steady_run(relay_bin, client_bin, flowing, seconds, workdir, name, port, out):
    relay = Relay(relay_bin, port, workdir, name)
    a = Node(client_bin, port, "a", "b")
    b = Node(client_bin, port, "b", "a")
    try:
        for n in (a, b):
            if not wait_for(lambda: n.said("admitted"), 10):
                raise SystemExit(f"{n.name} not admitted")
        a.sending = b.sending = True
        start = time.monotonic()
        wait_for(lambda: a.first_after(start) and b.first_after(start), 10)
        if not flowing:
            a.sending = b.sending = False
        wait_for(lambda: False, 1)
        before = relay.lines()
        t0 = time.monotonic()
        wait_for(lambda: False, seconds)
        lines = relay.lines() - before
        out[name] = lines * 3600 / (time.monotonic() - t0)
    finally:
        a.close()
        b.close()
        relay.close()


def keepalive_cost(relay_bin, seconds, workdir):
    port = find_free_base(1)
    relay = Relay(relay_bin, port, workdir, "cost")
    try:
        nodes = []
        for name in ("a", "b"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.connect(("127.0.0.1", port))
            s.settimeout(2)
            req = ("\xff" + json.dumps({"cmd": 1, "id": name, "key": KEY, "roomid": "cost",
                                         "type": 1})).encode("latin-1")
            s.send(req)
            if not s.recv(2048).startswith(b"\xff"):
                raise SystemExit("no answer to the auth request")
            s.setblocking(False)
            nodes.append(s)
        rate = 10000  # datagrams a second, both ways together
        burst = 10    # sent every 1 ms: 5 from each node
        got = 0
        cpu0 = proc_cpu_ms(relay.proc.pid)
        t0 = time.monotonic()
        sent = 0
        next_burst = t0
        while time.monotonic() - t0 < seconds:
            now = time.monotonic()
            if now >= next_burst:
                for i in range(burst):
                    nodes[i % 2].send(b"")
                sent += burst
                next_burst += burst / rate
            for s in nodes:
                try:
                    while True:
                        s.recv(16)
                        got += 1
                except BlockingIOError:
                    pass
            if next_burst > time.monotonic():
                time.sleep(max(0, next_burst - time.monotonic()))
        wait_for(lambda: False, 0.2)
        for s in nodes:
            try:
                while True:
                    s.recv(16)
                    got += 1
            except BlockingIOError:
                pass
        elapsed = time.monotonic() - t0
        cpu = proc_cpu_ms(relay.proc.pid) - cpu0
        return {"sent": sent, "relayed": got, "seconds": elapsed, "cpu_ms": cpu,
                "us_per_datagram": cpu * 1000 / max(got, 1)}
    finally:
        relay.close()


def fmt(v):
    return "> %d s" % BOUND if v is None else f"{v:.2f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--client-a", required=True, help="the client measured first (before)")
    ap.add_argument("--client-b", help="the client measured second (default: BUILD/relay-client)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--rounds-a", type=int, help="rounds for --client-a (default --rounds)")
    ap.add_argument("--cases", default="both,one,idle")
    ap.add_argument("--variants", default="refused,silent")
    ap.add_argument("--steady", type=float, default=0)
    ap.add_argument("--keepalive-cost", type=float, default=0)
    ap.add_argument("--markdown")
    opts = ap.parse_args()
    relay_bin = os.path.join(opts.build, "relay-server")
    clients = {"A": opts.client_a, "B": opts.client_b or os.path.join(opts.build, "relay-client")}
    md = []
    with tempfile.TemporaryDirectory(prefix="restart_bench.") as workdir:
        if opts.cases:
            md.append("| case | down | client | outage (median) | outages | log lines, new relay |")
            md.append("|---|---|---|---|---|---|")
            for case in opts.cases.split(","):
                for variant in opts.variants.split(","):
                    for label, binary in clients.items():
                        outs, lines = [], []
                        rounds = opts.rounds_a if label == "A" and opts.rounds_a else opts.rounds
                        for r in range(rounds):
                            o, n = outage_run(relay_bin, binary, case, variant, workdir)
                            log(f"{case} {variant} {label} round {r}: {fmt(o)}, {n} lines")
                            outs.append(o)
                            lines.append(n)
                        known = [o for o in outs if o is not None]
                        med = statistics.median(known) if len(known) == len(outs) else None
                        md.append(f"| {case} | {variant} | {label} | {fmt(med)} | "
                                  f"{', '.join(fmt(o) for o in outs)} | "
                                  f"{', '.join(str(n) for n in lines)} |")
                        print(md[-1], flush=True)
        if opts.steady > 0:
            out = {}
            threads = []
            base = find_free_base(2 * len(clients))
            for label, binary in clients.items():
                for flowing in (True, False):
                    name = f"{label}-{'flowing' if flowing else 'idle'}"
                    t = threading.Thread(target=steady_run, args=(
                        relay_bin, binary, flowing, opts.steady, workdir, name,
                        base + len(threads), out))
                    t.start()
                    threads.append(t)
            for t in threads:
                t.join()
            md.append("")
            md.append(f"| client | log lines per pair per hour, flowing | idle | "
                      f"(over {opts.steady:.0f} s) |")
            md.append("|---|---|---|---|")
            for label in clients:
                md.append(f"| {label} | {out[label + '-flowing']:.0f} | "
                          f"{out[label + '-idle']:.0f} | |")
            print("\n".join(md[-4:]), flush=True)
        if opts.keepalive_cost > 0:
            c = keepalive_cost(relay_bin, opts.keepalive_cost, workdir)
            md.append("")
            md.append(f"Zero-length datagrams through one admitted pair: {c['relayed']} of "
                      f"{c['sent']} relayed in {c['seconds']:.1f} s, relay CPU "
                      f"{c['cpu_ms']:.0f} ms: {c['us_per_datagram']:.2f} us per datagram.")
            md.append("")
            md.append("| keepalive | datagrams/s into the relay at 20,000 idle pairs | "
                      "IP bytes/s each way | on Ethernet | relay CPU |")
            md.append("|---|---|---|---|---|")
            for k in (1, 2, 5, 25):
                rate = 2 * 20000 / k
                md.append(f"| {k} s | {rate:,.0f} | {rate * 28 / 1e6:.2f} MB/s | "
                          f"{rate * 84 * 8 / 1e6:.1f} Mbit/s | "
                          f"{rate * c['us_per_datagram'] / 1e4:.1f} % of a core |")
            print("\n".join(md[-8:]), flush=True)
    if opts.markdown:
        with open(opts.markdown, "w") as f:
            f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
