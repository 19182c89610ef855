#!/usr/bin/env python3
"""Profiles the data path of relay-server and of the reference forwarder under one flood.

Usage: bench/profile.py [--build DIR] [--seconds S] [--size BYTES] [--keep DIR]

For each server, on 127.0.0.1:
1. callgrind: the server runs under valgrind while relay_loadgen floods it; the user-space
   instructions of its receive loop (RelaySvr::serve, or the reference's main), inclusive of
   everything they call, are divided by the datagrams relayed. This count does not depend on
   the load of the machine. The top functions by their own instructions are listed.
2. perf (when `perf record` works here): cpu-clock samples of the native server during the same
   flood, split by object (kernel, libc, the program) and by symbol, so the kernel's share of
   the cost is visible too.

For readable line-level output build with symbols, e.g. a build configured with
-DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer". Every process started here is ended.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the helpers of the bench run)


def flood(bins, port, pid, seconds, size):
    return run.loadgen(bins["loadgen"], "flood", port, pid,
                       ["--size", size, "--seconds", seconds, "--window", 16],
                       timeout=seconds + 60)


def start(kind, bins, port, workdir, wrapper=()):
    if kind == "relay":
        conf = os.path.join(workdir, "relay_conf.json")
        with open(conf, "w") as f:
            f.write('{"services":[{"port":%d,"ip":"127.0.0.1","key":"%s"}]}' % (port, run.KEY))
        return run.Server(list(wrapper) + [bins["relay"], conf], [port], workdir)
    return run.Server(list(wrapper) + [bins["reference"], str(port)], [port], workdir)


LOOP_FUNCTION = {"relay": "RelaySvr::serve(", "reference": ":main ["}


def callgrind(kind, bins, port, workdir, seconds, size):
    out = os.path.join(workdir, f"{kind}.callgrind")
    srv = start(kind, bins, port, workdir,
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    try:
        # valgrind's pid is the server's: it runs the program in its own process.
        fl = flood(bins, port, srv.pid, seconds, size)
    finally:
        srv.close()  # SIGTERM: callgrind writes its profile as the program ends
    incl = subprocess.run(["callgrind_annotate", "--inclusive=yes", out],
                          capture_output=True, text=True, timeout=120).stdout
    own = subprocess.run(["callgrind_annotate", out],
                         capture_output=True, text=True, timeout=120).stdout
    loop_ir = None
    for line in incl.splitlines():
        if LOOP_FUNCTION[kind] in line:
            loop_ir = int(re.match(r"\s*([\d,]+)", line).group(1).replace(",", ""))
            break
    # The function list follows the "file:function" header, up to the next blank line.
    top, in_list = [], False
    for line in own.splitlines():
        if "file:function" in line:
            in_list = True
        elif in_list and not line.strip() and top:
            break
        elif in_list and re.match(r"\s*[\d,]+ \(", line):
            top.append(line)
    top = top[:12]
    return fl, loop_ir, top


def perf_profile(kind, bins, port, workdir, seconds, size):
    data = os.path.join(workdir, f"{kind}.perf")
    with start(kind, bins, port, workdir) as srv:
        rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "4999", "-g",
                                "-o", data, "-p", str(srv.pid), "--", "sleep",
                                str(seconds + 0.5)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            fl = run.loadgen(bins["loadgen"], "flood", port, srv.pid,
                             ["--size", size, "--seconds", seconds], timeout=seconds + 60)
        finally:
            try:
                rec.wait(timeout=seconds + 30)
            except subprocess.TimeoutExpired:
                rec.terminate()
                rec.wait(timeout=10)
    report = []
    for sort in ("dso", "sym"):
        out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort,
                              "-g", "none", "--stdio"],
                             capture_output=True, text=True, timeout=120).stdout
        rows = [line for line in out.splitlines() if "%" in line and not line.startswith("#")]
        report.append(rows[:5] if sort == "dso" else rows[:20])
    return fl, report


def perf_works():
    if shutil.which("perf") is None:
        return False
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", f.name, "true"],
                           capture_output=True, timeout=30)
        return r.returncode == 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(here, "..", "build-bench"))
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--keep", help="keep the profiles in this directory")
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    bins = {"relay": os.path.join(build, "relay-server"),
            "loadgen": os.path.join(build, "bench", "relay_loadgen"),
            "reference": os.path.join(build, "bench", "reference_forwarder")}
    for path in bins.values():
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: run `make bench` first")
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (apt-get install valgrind)")

    workdir = opts.keep or tempfile.mkdtemp(prefix="relay-profile-")
    os.makedirs(workdir, exist_ok=True)
    try:
        port = run.find_free_base(1)
        print(f"## callgrind, {opts.size}-byte flood of {opts.seconds:g} s (window 16)\n")
        for kind in ("relay", "reference"):
            fl, loop_ir, top = callgrind(kind, bins, port, workdir, opts.seconds, opts.size)
            per = loop_ir / fl["received"] if loop_ir and fl["received"] else float("nan")
            print(f"{kind}: {fl['received']} datagrams relayed, receive loop {loop_ir:,} "
                  f"instructions inclusive = {per:.0f} user-space instructions per datagram")
            print("  top functions by own instructions:")
            for line in top:
                print("   ", line.strip())
            print()
        if perf_works():
            print(f"## perf cpu-clock samples, {opts.size}-byte flood of {opts.seconds:g} s\n")
            for kind in ("relay", "reference"):
                fl, (dso, sym) = perf_profile(kind, bins, port, workdir, opts.seconds,
                                              opts.size)
                print(f"{kind}: {fl['rx_per_s']:.0f} datagrams/s, "
                      f"{fl['cpu_us_per_dgram']:.2f} us CPU per datagram")
                print("  by object:")
                for line in dso:
                    print("   ", line.strip())
                print("  by symbol (own samples):")
                for line in sym:
                    print("   ", line.strip())
                print()
        else:
            print("perf record does not work here; callgrind only")
    finally:
        if not opts.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
