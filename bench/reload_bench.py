#!/usr/bin/env python3
"""What a live reload costs: relay-server with "reload": "signal" at N services, side by side
with running pairs.

Usage: bench/reload_bench.py [--build DIR] [--services 1000,20000] [--reloads 1000]
                             [--bulk 1000] [--pairs 2] [--rate 500] [--markdown FILE]

Everything runs on 127.0.0.7 (loopback). For each size N, one relay-server with N services (keys
"k<i>") and --pairs pairs of plain UDP sockets, each pair on a service of its own: a sends
numbered datagrams to b through the relay at --rate a second, b sends each back through the
relay, a takes the round trip. Then, one after the other:

  add one      a file with one service more; the time from SIGHUP to that service's first
               answer to an auth request (asked every 0.5 ms);
  remove bulk  a file without --bulk services (none of the pairs'); the time from SIGHUP to the
               reload's log line (written once every removed worker has ended);
  add bulk     those services back (the same measure);
  re-key bulk  --bulk services with new keys (the same measure; one of them is then asked with
               its old key and its new one);
  churn        --reloads reloads, adding and removing one service in turn.

For each reload: datagrams the pairs lost (sent during it and never back), and the pairs' RTT
p99 in it against the RTT p99 of a steady second before it (both from the same pairs in the same
run). After the churn: the relay's RSS, threads and descriptors against before it. The machine's
cores and load average go with the results. Results go to standard output as tables (and to
--markdown FILE).
"""

import argparse
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import PortTaken, ephemeral_low, log, stop, with_open_file_limit  # noqa: E402

# The services listen on an address of their own in 127.0.0.0/8, so that 20,000 ports can be
# found free on a machine where other test runs take ports of 127.0.0.1 all the time.
IP = "127.0.0.7"
IP_HEX = "0700007F"


def bound_here():
    """Ports with a UDP socket on IP or on every address, and the count on IP."""
    taken, ours = set(), set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            addr, port = line.split(None, 2)[1].split(":")
            if addr in (IP_HEX, "00000000"):
                taken.add(int(port, 16))
            if addr == IP_HEX:
                ours.add(int(port, 16))
    return taken, ours

AUTH_OK = b'\xff{"cmd":2,"result":0,"descript":"success"}'


def auth_request(key, node_id, room):
    return b"\xff" + json.dumps({"cmd": 1, "id": node_id, "key": key, "roomid": room,
                                 "type": 1}).encode()


def ask(port, key, timeout=2.0, every=0.0005):
    """Sends an auth request to `port` every `every` seconds until an answer comes; the answer,
    or None after `timeout`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((IP, 0))
    s.settimeout(every)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            s.sendto(auth_request(key, f"probe{s.getsockname()[1]}", "probe"), (IP, port))
            try:
                data, _ = s.recvfrom(2048)
                return data
            except socket.timeout:
                continue
        return None
    finally:
        s.close()


class Pair:
    """a -> relay -> b -> relay -> a, numbered, with the send time in the datagram."""

    def __init__(self, port, key, rate):
        self.port, self.gap = port, 1.0 / rate
        self.a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.a, self.b):
            s.bind((IP, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            s.settimeout(2.0)
        for s, name in ((self.a, "a"), (self.b, "b")):
            s.sendto(auth_request(key, f"{name}{port}", f"room{port}"), (IP, port))
            if s.recvfrom(2048)[0] != AUTH_OK:
                raise SystemExit(f"pair on {port} not admitted")
        self.local_ports = [self.a.getsockname()[1], self.b.getsockname()[1]]
        self.sent = {}      # seq -> send time
        self.rtt = {}       # seq -> round trip, seconds
        self.done = False
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.send, self.echo, self.take)]
        for t in self.threads:
            t.start()

    def send(self):
        seq, nxt = 0, time.monotonic()
        while not self.done:
            now = time.monotonic()
            self.sent[seq] = now
            self.a.sendto(struct.pack("!Q", seq), (IP, self.port))
            seq += 1
            nxt += self.gap
            delay = nxt - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def echo(self):
        self.b.settimeout(0.2)
        while not self.done:
            try:
                data, _ = self.b.recvfrom(2048)
            except socket.timeout:
                continue
            self.b.sendto(data, (IP, self.port))

    def take(self):
        self.a.settimeout(0.2)
        while not self.done:
            try:
                data, _ = self.a.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) == 8:
                seq = struct.unpack("!Q", data)[0]
                self.rtt[seq] = time.monotonic() - self.sent[seq]

    def window(self, t0, t1):
        """(sent in [t0, t1), lost of them, their RTTs)."""
        seqs = [q for q, t in list(self.sent.items()) if t0 <= t < t1]
        got = [self.rtt[q] for q in seqs if q in self.rtt]
        return len(seqs), len(seqs) - len(got), got

    def stop(self):
        self.done = True
        for t in self.threads:
            t.join()
        self.a.close()
        self.b.close()


def p99(values):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(0.99 * len(values)))]


def queue_drops(ports):
    """What the kernel dropped at full receive queues, over the UDP sockets on `ports` (on IP)
    and on the loopback sockets of the pairs (the last column of /proc/net/udp)."""
    wanted = {f"{p:04X}" for p in ports}
    total = 0
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].split(":")[1] in wanted:
                total += int(fields[-1])
    return total


def free_ports(count):
    """`count` UDP ports free now, from the top of the range below the ephemeral one down (the
    tests take theirs from 2000 up), not necessarily side by side: a machine shared with other
    test runs seldom has 20,000 free in one block."""
    bound = bound_here()[0]
    ports = [p for p in range(ephemeral_low() - 1, 1023, -1) if p not in bound][:count]
    if len(ports) < count:
        raise SystemExit(f"only {len(ports)} free UDP ports below the ephemeral range")
    return sorted(ports)


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


class Relay:
    def __init__(self, binary, ports, workdir):
        count = len(ports)
        self.workdir = workdir
        self.path = os.path.join(workdir, "relay_conf.json")
        self.services = [{"port": p, "ip": IP, "key": f"k{i}"} for i, p in enumerate(ports)]
        self.write(self.services)
        self.errpath = os.path.join(workdir, "relay.err")
        self.outpath = os.path.join(workdir, "relay.out")
        with open(self.errpath, "wb") as err, open(self.outpath, "wb") as out:
            # A socket per service and a few more: the open-file limit raised for it alone.
            self.proc = subprocess.Popen([binary, self.path], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL,
                                         preexec_fn=with_open_file_limit(count + 1024,
                                                                         count + 1024))
        self.pid = self.proc.pid
        wanted = set(ports)
        deadline = time.monotonic() + 300
        while not wanted <= bound_here()[1]:
            with open(self.outpath, "rb") as f:
                failed = [ln for ln in f if ln.startswith(b"listen udp4")]
            if failed or self.proc.poll() is not None or time.monotonic() > deadline:
                stop(self.proc)
                raise PortTaken(failed[0].decode().strip() if failed else "not all bound")
            time.sleep(0.05)

    def write(self, services):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"services": services, "reload": "signal"}, f)
        os.rename(tmp, self.path)

    def reload_lines(self):
        with open(self.errpath, "rb") as f:
            return sum(1 for line in f if b" config reload" in line)

    def reload(self, services, ready=None, timeout=120):
        """Writes `services`, sends SIGHUP, waits for `ready()` (default: the reload's line);
        returns (t_signal, t_done, the reload's line)."""
        self.write(services)
        before = self.reload_lines()
        t0 = time.monotonic()
        os.kill(self.pid, signal.SIGHUP)
        deadline = t0 + timeout
        if ready is not None:
            ok = ready()
            t1 = time.monotonic()
            if not ok:
                with open(self.outpath, "rb") as f:
                    failures = [ln for ln in f if ln.startswith(b"listen udp4")]
                raise SystemExit(f"the reload did not bring the service up {failures[-3:]}")
        while self.reload_lines() == before:
            if time.monotonic() > deadline:
                raise SystemExit("no reload line")
            time.sleep(0.0005)
        if ready is None:
            t1 = time.monotonic()
        with open(self.errpath, "rb") as f:
            line = [ln for ln in f if b" config reload" in ln][-1].decode().strip()
        return t0, t1, line

    def close(self):
        stop(self.proc)


def measure(binary, count, args, rows, churn_rows):
    bulk = min(args.bulk, count - args.pairs)
    ports = free_ports(count + 1)
    added_port = ports.pop()
    with tempfile.TemporaryDirectory(prefix=f"reload-bench-{os.getpid()}-") as workdir:
        relay = Relay(binary, ports, workdir)
        try:
            pairs = [Pair(ports[i], f"k{i}", args.rate) for i in range(args.pairs)]
            time.sleep(1.0)
            steady_end = time.monotonic()
            time.sleep(1.0)
            steady = []
            for p in pairs:
                steady += p.window(steady_end, steady_end + 1.0)[2]
            svc = relay.services
            extra = {"port": added_port, "ip": IP, "key": "added"}
            steps = [
                ("add one", svc + [extra],
                 lambda: ask(added_port, "added", timeout=60) == AUTH_OK),
                ("remove %d" % bulk, svc[:count - bulk], None),
                ("add %d" % bulk, svc, None),
                ("re-key %d" % bulk,
                 svc[:count - bulk] + [dict(s, key=s["key"] + "-new") for s in svc[count - bulk:]],
                 None),
            ]
            for name, services, ready in steps:
                t0, t1, line = relay.reload(services, ready)
                time.sleep(0.5)  # what is still on its way comes back
                sent = lost = 0
                rtts = []
                for p in pairs:
                    s, lo, r = p.window(t0, max(t1, t0 + 0.05))
                    sent, lost, rtts = sent + s, lost + lo, rtts + r
                rows.append({"services": count, "reload": name, "ms": (t1 - t0) * 1000,
                             "sent": sent, "lost": lost, "p99_ms": p99(rtts) * 1000,
                             "steady_p99_ms": p99(steady) * 1000, "line": line})
                log(f"{count} services, {name}: {(t1 - t0) * 1000:.1f} ms, {lost}/{sent} lost")
            rekeyed = ports[count - 1]
            old = ask(rekeyed, f"k{count - 1}", timeout=2)
            new = ask(rekeyed, f"k{count - 1}-new", timeout=2)
            if old == AUTH_OK or new != AUTH_OK:
                raise SystemExit("the re-keyed service does not answer as it should")
            current = relay.services[:count - bulk] + [
                dict(s, key=s["key"] + "-new") for s in relay.services[count - bulk:]]
            before = proc_figures(relay.pid)
            watched = [p.port for p in pairs] + [q for p in pairs for q in p.local_ports]
            drops_before = queue_drops(watched)
            t_start = time.monotonic()
            for i in range(args.reloads):
                relay.reload(current + [extra] if i % 2 == 0 else current)
            t_end = time.monotonic()
            churn_s = t_end - t_start
            if args.reloads % 2 == 1:
                relay.reload(current)
            time.sleep(0.5)  # what is still on its way comes back
            sent = lost = 0
            for p in pairs:
                s, lo, _ = p.window(t_start, t_end)
                sent, lost = sent + s, lost + lo
            after = proc_figures(relay.pid)
            churn_rows.append({"services": count, "reloads": args.reloads, "seconds": churn_s,
                               "before": before, "after": after, "lost": lost, "sent": sent,
                               "drops": queue_drops(watched) - drops_before})
            log(f"{count} services, {args.reloads} reloads: {churn_s:.1f} s, {before} -> {after}")
            for p in pairs:
                p.stop()
        finally:
            relay.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--services", default="1000,20000")
    ap.add_argument("--reloads", type=int, default=1000)
    ap.add_argument("--bulk", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=2)
    ap.add_argument("--rate", type=int, default=500, help="datagrams a second per pair")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    binary = os.path.join(args.build, "relay-server")
    cores = os.cpu_count()
    load_before = os.getloadavg()
    rows, churn = [], []
    for count in (int(c) for c in args.services.split(",")):
        for attempt in range(5):
            try:
                measure(binary, count, args, rows, churn)
                break
            except PortTaken as e:  # another program took a port before the relay bound it
                log(f"{count} services: {e}; again on other ports")
    load_after = os.getloadavg()
    out = [f"{cores} cores; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
           f"{args.pairs} pairs at {args.rate} datagrams/s each, round trips through the relay.",
           "",
           "| services | reload | what the line counted | signal to done (ms) | datagrams sent during it | lost | RTT p99 during it (ms) | RTT p99 steady (ms) |",
           "|---:|---|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        counted = r["line"].split("config reloaded: ", 1)[-1].split(", 0 retried")[0]
        out.append(f"| {r['services']} | {r['reload']} | {counted} | {r['ms']:.1f} | {r['sent']} | {r['lost']} | "
                   f"{r['p99_ms']:.2f} | {r['steady_p99_ms']:.2f} |")
    out += ["", "| services | reloads | seconds | RSS before -> after (MiB) | threads | descriptors | lost during them | of them dropped by the kernel at a full receive queue |",
            "|---:|---:|---:|---|---|---|---:|---:|"]
    for c in churn:
        (rb, tb, fb), (ra, ta, fa) = c["before"], c["after"]
        out.append(f"| {c['services']} | {c['reloads']} | {c['seconds']:.1f} | "
                   f"{rb / 2**20:.1f} -> {ra / 2**20:.1f} | {tb} -> {ta} | {fb} -> {fa} | "
                   f"{c['lost']} of {c['sent']} | {c['drops']} |")
    text = "\n".join(out) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
