#!/usr/bin/env python3
"""What a sender without the key can make the relay write, two relay-servers side by side.

For each server (A, then B, alternately, --rounds times), on 127.0.0.1, one service, standard
error to a file, each measurement on a fresh process:
  - quiet: a pair floods the service with 64-byte datagrams (relay_loadgen flood) for --seconds;
  - for each spray (25-byte junk datagrams; 1,373-byte auth requests with a wrong key, as fast
    as relay_loadgen can send and at 5,000 a second), for --seconds:
      alone: the log's growth per second, the relay's CPU (utime + stime) per second, and per
             datagram that it took in (its counters, read from its metrics endpoint: on a busy
             machine the kernel drops what a starved relay cannot take);
      with the pair: the pair floods the same service meanwhile; its datagrams per second.
The load average (/proc/loadavg) is printed beside every round: other work on the machine moves
the figures, the side-by-side rounds are what to compare. Medians are printed as a Markdown
table.

  python3 bench/log_budget_bench.py --a OLD/relay-server --b build/relay-server \\
      --loadgen build-bench/bench/relay_loadgen [--rounds 3] [--seconds 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R  # noqa: E402  (the relay and load generator helpers of make bench-run)

SPRAYS = [("junk", ["--size", "25"]), ("wrong key", ["--size", "1373", "--wrong-key", "1"]),
          # Paced below what the relay takes in on a busy machine, so that its CPU compares.
          ("wrong key 5000/s", ["--size", "1373", "--wrong-key", "1", "--rate", "5000"])]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spray(loadgen, port, args, seconds):
    return subprocess.Popen([loadgen, "spray", "--port", str(port), "--seconds", str(seconds)]
                            + args, stdout=subprocess.PIPE, text=True)


def pair_flood(loadgen, port, pid, seconds, room):
    return R.loadgen(loadgen, "flood", port, pid,
                     ["--size", 64, "--seconds", seconds, "--window", 64, "--room", room],
                     timeout=seconds + 30)


def handled(metrics_port):
    """Datagrams of senders without the key that the relay has taken in: dropped unknown
    senders and refused requests, from its metrics endpoint."""
    import urllib.request
    text = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10).read()
    total = 0
    for line in text.decode().splitlines():
        if (line.startswith("relay_dropped_datagrams_total{") and 'reason="unknown_sender"' in line) \
                or (line.startswith("relay_auth_responses_total{")
                    and ('result="1"' in line or 'result="2"' in line)):
            total += int(float(line.rsplit(" ", 1)[1]))
    return total


def measure(binary, loadgen, workdir, seconds, tag):
    """One round of one server: quiet pair, then each spray alone and with the pair."""
    out = {"load": loadavg()}
    base = R.find_free_base(1)
    with R.relay_server(binary, base, 1, workdir, errname=f"{tag}-quiet.err") as srv:
        out["quiet_rx"] = pair_flood(loadgen, base, srv.pid, seconds, f"{tag}-q")["rx_per_s"]
    for name, args in SPRAYS:
        file_tag = f"{tag}-{name}".replace(" ", "-").replace("/", "-")
        mport = R.free_tcp_port()
        with R.relay_server(binary, base, 1, workdir, metrics_port=mport,
                            errname=f"{file_tag}-alone.err") as srv:
            size0, cpu0 = os.path.getsize(srv.errpath), R.proc_cpu_ms(srv.pid)
            sp = spray(loadgen, base, args, seconds)
            result = json.loads(sp.communicate(timeout=seconds + 30)[0])
            time.sleep(0.2)  # the relay's receive queue drains into the counters
            grown = os.path.getsize(srv.errpath) - size0
            cpu = R.proc_cpu_ms(srv.pid) - cpu0
            taken = handled(mport)
        with R.relay_server(binary, base, 1, workdir, errname=f"{file_tag}-pair.err") as srv:
            sp = spray(loadgen, base, args, seconds + 1)
            fl = pair_flood(loadgen, base, srv.pid, seconds, file_tag)
            sp.communicate(timeout=seconds + 30)
        out[name] = {"sent_per_s": result["tx_per_s"],
                     "log_mb_per_s": grown / result["seconds"] / 1e6,
                     "cpu_pct": cpu / 1000 / result["seconds"] * 100,
                     "taken_per_s": taken / result["seconds"],
                     "cpu_us_per_taken": cpu * 1000 / taken if taken else float("nan"),
                     "pair_rx": fl["rx_per_s"]}
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="relay-server before")
    ap.add_argument("--b", required=True, help="relay-server after")
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3.0)
    opts = ap.parse_args()
    results = {"A": [], "B": []}
    with tempfile.TemporaryDirectory(prefix="log-budget-bench-") as workdir:
        for rnd in range(opts.rounds):
            for side, binary in (("A", opts.a), ("B", opts.b)):
                r = measure(binary, opts.loadgen, workdir, opts.seconds, f"{side}{rnd}")
                results[side].append(r)
                print(f"round {rnd + 1} {side} (load {r['load']}): quiet pair {r['quiet_rx']:.0f}/s; "
                      + "; ".join(f"{n}: {r[n]['sent_per_s']:.0f} sent/s, log "
                                  f"{r[n]['log_mb_per_s']:.3f} MB/s, CPU {r[n]['cpu_pct']:.0f} %, "
                                  f"{r[n]['taken_per_s']:.0f} taken/s, "
                                  f"{r[n]['cpu_us_per_taken']:.2f} us each, "
                                  f"pair {r[n]['pair_rx']:.0f}/s" for n, _ in SPRAYS),
                      file=sys.stderr, flush=True)
    print("| spray | server | sent/s | taken in by the relay/s | log MB/s | relay CPU, % of a core "
          "| relay CPU per datagram taken in, us | pair with spray, datagrams/s "
          "| pair quiet, datagrams/s |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, _ in SPRAYS:
        for side in ("A", "B"):
            rs = results[side]
            print(f"| {name} | {side} | {R.fmt(R.median([r[name]['sent_per_s'] for r in rs]))} "
                  f"| {R.fmt(R.median([r[name]['taken_per_s'] for r in rs]))} "
                  f"| {R.median([r[name]['log_mb_per_s'] for r in rs]):.3f} "
                  f"| {R.median([r[name]['cpu_pct'] for r in rs]):.0f} "
                  f"| {R.median([r[name]['cpu_us_per_taken'] for r in rs]):.2f} "
                  f"| {R.fmt(R.median([r[name]['pair_rx'] for r in rs]))} "
                  f"| {R.fmt(R.median([r['quiet_rx'] for r in rs]))} |")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
