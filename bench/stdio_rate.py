#!/usr/bin/env python3
"""File size x --rate -> bytes delivered: relay-server and two relay-client --stdio nodes on
127.0.0.1; one sends a file of 100-byte lines, the other writes what arrives to a file.

  bench/stdio_rate.py --server build/relay-server --client build/relay-client \
      [--sizes 1000000,4000000] [--rates 0,50000,10000,1M]
"""
import argparse, json, os, subprocess, tempfile, time

from bridge_bench import free_port  # the one free-port helper of the client benchmarks


def wait_for(path, text, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path) as f:
            if text in f.read():
                return
        time.sleep(0.02)
    raise RuntimeError(f"{path}: no {text!r}")


def one_run(args, size, rate, key="bench-key-0123456789"):
    tmp = tempfile.mkdtemp()
    port = free_port()
    conf = os.path.join(tmp, "relay_conf.json")
    with open(conf, "w") as f:
        json.dump({"services": [{"port": port, "ip": "127.0.0.1", "key": key}]}, f)
    src = os.path.join(tmp, "in")
    with open(src, "w") as f:
        for i in range(size // 100):
            f.write(f"{i:09d} " + "x" * 89 + "\n")
    env = dict(os.environ, RELAY_KEY=key)
    common = ["--server", f"127.0.0.1:{port}", "--room", "r", "--stdio"]
    relay = subprocess.Popen([args.server, conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    out = os.path.join(tmp, "out")
    rx_err = os.path.join(tmp, "rx.err")
    rx = subprocess.Popen([args.client, "--id", "rx"] + common, env=env, stdin=subprocess.PIPE,
                          stdout=open(out, "wb"), stderr=open(rx_err, "w"))
    wait_for(rx_err, "admitted")
    tx_cmd = [args.client, "--id", "tx"] + common + (["--rate", rate] if rate != "0" else [])
    start = time.monotonic()
    subprocess.run(tx_cmd, env=env, stdin=open(src, "rb"), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)
    took = time.monotonic() - start
    last, quiet = -1, 0
    while quiet < 5:  # 0.5 s without growth
        time.sleep(0.1)
        now = os.path.getsize(out)
        quiet = quiet + 1 if now == last else 0
        last = now
    rx.terminate(); rx.wait(); relay.terminate(); relay.wait()
    sent = os.path.getsize(src)
    return sent, os.path.getsize(out), took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--sizes", default="1000000,4000000")
    ap.add_argument("--rates", default="0,50000,10000,1M")
    args = ap.parse_args()
    print("| file | --rate | delivered | lost | send time |")
    print("|---:|---:|---:|---:|---:|")
    for size in (int(x) for x in args.sizes.split(",")):
        for rate in args.rates.split(","):
            sent, got, took = one_run(args, size, rate)
            print(f"| {sent / 1e6:.0f} MB | {rate if rate != '0' else 'unpaced'} | "
                  f"{got} B ({100 * got / sent:.2f} %) | {sent - got} B | {took:.2f} s |",
                  flush=True)


if __name__ == "__main__":
    main()
