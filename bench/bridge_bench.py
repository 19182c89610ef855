#!/usr/bin/env python3
"""Side-by-side run of relay-client bridges: relay-server, bridge A and bridge B on 127.0.0.1,
bridge_blast offering a paced stream to A and counting what B delivers.

For each offered rate, the client binaries given run alternately (A B A B ...), each against a
fresh relay. Reports loss and CPU per datagram (utime + stime from /proc/PID/stat over the run,
divided by the datagrams sent) of the sending bridge, the receiving bridge and the relay, and the
ratio client / relay from the same run, so that machine noise cancels.

  bench/bridge_bench.py --server build/relay-server --blast BLAST_BIN \
      --client before=/path/relay-client --client after=build/relay-client \
      [--rates 20000,50000] [--size 1200] [--seconds 3] [--rounds 3]
"""
import argparse, json, os, re, socket, statistics, subprocess, sys, tempfile, time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_line(proc, pattern, timeout=5.0):
    deadline = time.monotonic() + timeout
    seen = ""
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen += line
        m = re.search(pattern, line)
        if m:
            return m
    raise RuntimeError(f"no {pattern!r} within {timeout} s; saw:\n{seen}")


def one_run(args, client, rate, key="bench-key-0123456789"):
    port = free_port()
    tmp = tempfile.mkdtemp()
    conf = os.path.join(tmp, "relay_conf.json")
    with open(conf, "w") as f:
        json.dump({"services": [{"port": port, "ip": "127.0.0.1", "key": key}]}, f)
    procs = []
    try:
        relay = subprocess.Popen([args.server, conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(relay)
        time.sleep(0.2)
        env = dict(os.environ, RELAY_KEY=key)
        bridges = []
        for node in ("a", "b"):
            b = subprocess.Popen([client, "--server", f"127.0.0.1:{port}", "--id", node,
                                  "--room", "bench", "--bridge", "0", "--timeout", "0.5"],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            procs.append(b)
            bport = int(wait_line(b, r"bridging 127\.0\.0\.1:(\d+)").group(1))
            bridges.append((b, bport))
        (a, a_port), (b, b_port) = bridges
        blast = subprocess.Popen([args.blast, "--to", str(a_port), "--hello", str(b_port),
                                  "--rate", str(rate), "--size", str(args.size),
                                  "--seconds", str(args.seconds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(blast)
        blast.stdout.readline()  # ready
        blast.stdin.write("go\n")
        blast.stdin.flush()
        time.sleep(0.3)  # the hello reaches B, which then knows where to deliver
        before = [cpu_seconds(p.pid) for p in (a, b, relay)]
        result = json.loads(blast.stdout.readline())
        after = [cpu_seconds(p.pid) for p in (a, b, relay)]
        blast.wait(timeout=10)
        sent = max(result["sent"], 1)
        cpu = [(y - x) * 1e6 / sent for x, y in zip(before, after)]
        return {"sent": result["sent"], "received": result["received"],
                "loss": 1 - result["received"] / sent,
                "a_us": cpu[0], "b_us": cpu[1], "relay_us": cpu[2]}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--blast", required=True)
    ap.add_argument("--client", action="append", required=True, help="LABEL=PATH")
    ap.add_argument("--rates", default="20000,50000")
    ap.add_argument("--size", type=int, default=1200)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    clients = [c.split("=", 1) for c in args.client]
    print(f"{'rate':>7} {'client':>8} {'loss %':>7} {'A us/dg':>8} {'B us/dg':>8} "
          f"{'relay us/dg':>11} {'A/relay':>8} {'B/relay':>8}")
    for rate in (int(r) for r in args.rates.split(",")):
        runs = {label: [] for label, _ in clients}
        for _ in range(args.rounds):
            for label, path in clients:
                runs[label].append(one_run(args, path, rate))
        for label, _ in clients:
            rs = runs[label]
            med = lambda k: statistics.median(r[k] for r in rs)
            ratio = lambda k: statistics.median(r[k] / max(r["relay_us"], 1e-9) for r in rs)
            print(f"{rate:>7} {label:>8} {100 * med('loss'):>7.2f} {med('a_us'):>8.2f} "
                  f"{med('b_us'):>8.2f} {med('relay_us'):>11.2f} {ratio('a_us'):>8.2f} "
                  f"{ratio('b_us'):>8.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
