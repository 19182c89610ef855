"""The relay's counters, read back through a real Prometheus (make test-metrics; run by
metrics_test.sh).

Starts relay-server with a "metrics" member and four services, and Debian's prometheus with a
configuration and storage of its own in a scratch folder, scraping the relay every second and
loading packaging/prometheus/relay_alerts.yml. Then it drives a known pattern, mostly with the
real relay-client:

  service A  a probe (result 1), a wrong key (result 2), a pair joins (result 0 twice), a third
             node for the full room (result 3); the pair exchanges datagrams of known sizes
             both ways; datagrams from a sender that never joined (unknown_sender).
  service B  one node alone in its room sends lines: no partner (no_partner).
  service C  a node sends its auth request twice from one address (the second is answered as a
             repeated request, result 0), then data with no partner.
  service D  its port is held by this test, so its worker cannot bind: relay_service_up 0.
  service E  a pair; a firewall rule refuses the relay's larger datagrams from E's port, so
             the forwards of the long lines fail (send_failed) and the short ones pass.

Everything runs in a network namespace of the test's own (metrics_test.sh makes it with
unshare), where the firewall rule and the loopback traffic stay.

Before the pattern, Prometheus must have scraped every series at its idle value (counters 0).
After it, the test waits (bounded) until Prometheus's query API shows exactly the expected value
for every series of every relay_ family, then checks that two more scrapes change nothing. It
also checks the endpoint's text with `promtool check metrics`, that no label carries a key, a
node ID or a room, that the alert for a stopped service is active for D alone, that the
process_ gauges agree with /proc, and that the first queries of docs/monitoring.md answer what
the pattern implies.
"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(ROOT, "packaging", "prometheus", "relay_alerts.yml")
JOB = "relay-server"  # the job name that the alert rules expect (packaging/prometheus)

# Every wait is bounded; these are generous for a loaded two-core machine.
START_TIMEOUT = 30.0
STEP_TIMEOUT = 15.0
SCRAPE_TIMEOUT = 30.0

# Line lengths, line end included: each line is one datagram through relay-client --stdio.
A_TO_B = [1, 64, 1200, 1500, 700]
B_TO_A = [10, 300, 1472]
UNKNOWN_SENDER = [b"hello", b"", b"x" * 1500]  # the empty one is data too
LONELY = [20, 40, 60, 80]  # service B, no partner
# Service E: the relay's datagrams from E's port of REFUSED_FROM bytes or more (IP and UDP
# headers included) are refused by the firewall, so its send fails.
REFUSED_FROM = 528
E_SENT = [100, 600, 1000, 200]
E_PASSED = [n for n in E_SENT if n + 28 < REFUSED_FROM]

KEYS = {"A": "key-A-Ee5u9", "B": "key-B-Ohx4a", "C": "key-C-Wai7o", "D": "key-D-Pho3e",
        "E": "key-E-Lai3u"}
# Node IDs and rooms: texts that appear nowhere else, so that a label or a line that carries
# one of them is found.
IDS_AND_ROOMS = ["id-a-Quo4", "id-b-Ied7", "id-c-Aeg2", "id-w-Ohb6", "id-lonely-Ki3a",
                 "id-dup-Ru8e", "id-e1-Mo2a", "id-e2-Ch5u", "room-one-Tu5i", "room-two-Da9k",
                 "room-three-Be4o", "room-four-Ja1e"]
(ID_A, ID_B, ID_C, ID_W, ID_LONELY, ID_DUP, ID_E1, ID_E2, ROOM_1, ROOM_2, ROOM_3,
 ROOM_4) = IDS_AND_ROOMS


class Failure(Exception):
    pass


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(relay_server VERSION ([0-9.]+)", f.read()).group(1)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, timeout, probe, interval=0.1):
    """Calls probe() until it returns something true; that value, or Failure at the deadline."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except (OSError, ValueError, urllib.error.URLError) as e:
            last_error = e
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}" +
                          (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read().decode()


class Scratch:
    """The scratch folder and every process started in it; close() ends and removes them all."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="relay-metrics-test.")
        self.procs = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def start(self, name, argv, stdin=subprocess.DEVNULL):
        out = open(self.path(name + ".out"), "wb")
        err = open(self.path(name + ".err"), "wb")
        p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, cwd=self.dir)
        out.close()
        err.close()
        p.name = name
        self.procs.append(p)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """One relay-client process, driven through its standard input."""

    def __init__(self, scratch, build, name, server, key_file, ident, room, stdio=True):
        self.scratch = scratch
        self.name = name
        argv = [os.path.join(build, "relay-client"), "--server", server, "--key-file", key_file,
                "--id", ident, "--room", room, "--stdio",
                # Nothing but what the test writes: no keepalives, no repeated auth requests,
                # and no second auth request (it would be a repeated one, counted as such).
                "--keepalive", "0", "--reauth", "0", "--timeout", str(STEP_TIMEOUT),
                "--retries", "0"]
        self.proc = scratch.start(name, argv, stdin=subprocess.PIPE)

    def stderr(self):
        return self.scratch.read(self.name + ".err").decode(errors="replace")

    def stdout_size(self):
        return os.path.getsize(self.scratch.path(self.name + ".out"))

    def wait_admitted(self):
        wait_until(f"{self.name} to be admitted", STEP_TIMEOUT,
                   lambda: "admitted to room" in self.stderr() or self.exited())

    def exited(self):
        if self.proc.poll() is not None:
            raise Failure(f"{self.name} ended with status {self.proc.returncode}: {self.stderr()}")
        return False

    def send_lines(self, sizes):
        self.proc.stdin.write(b"".join(b"m" * (n - 1) + b"\n" for n in sizes))
        self.proc.stdin.flush()

    def finish(self):
        """Ends the input; the client stops once it has sent everything."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=STEP_TIMEOUT)
        if status != 0:
            raise Failure(f"{self.name} ended with status {status}: {self.stderr()}")


def run_client_once(scratch, build, name, argv, expect_status):
    p = scratch.start(name, [os.path.join(build, "relay-client")] + argv)
    status = p.wait(timeout=STEP_TIMEOUT + 5)
    err = scratch.read(name + ".err").decode(errors="replace")
    if status != expect_status:
        raise Failure(f"{name}: status {status}, expected {expect_status}: {err}")
    return err


def auth_request(key, ident, room):
    body = json.dumps({"cmd": 1, "id": ident, "key": key, "roomid": room, "type": 1})
    return b"\xff" + body.encode()


def answer_result(sock):
    data = sock.recv(2048)
    if not data.startswith(b"\xff"):
        raise Failure(f"expected an auth response, got {data!r}")
    return json.loads(data[1:])["result"]


class Prometheus:
    def __init__(self, scratch, metrics_port):
        self.port = free_port(socket.SOCK_STREAM)
        self.base = f"http://127.0.0.1:{self.port}"
        rules = scratch.path("relay_alerts.yml")
        shutil.copy(RULES, rules)
        config = scratch.write("prometheus.yml", "\n".join([
            "global:",
            "  scrape_interval: 1s",
            "  scrape_timeout: 1s",
            "  evaluation_interval: 1s",
            "rule_files:",
            f"  - {rules}",
            "scrape_configs:",
            f"  - job_name: {JOB}",
            "    static_configs:",
            f"      - targets: ['127.0.0.1:{metrics_port}']",
            ""]))
        scratch.start("prometheus", [
            "prometheus", f"--config.file={config}",
            f"--storage.tsdb.path={scratch.path('tsdb')}",
            f"--web.listen-address=127.0.0.1:{self.port}",
            "--web.console.templates=", "--web.console.libraries="])
        wait_until("Prometheus to be ready", START_TIMEOUT,
                   lambda: http_get(self.base + "/-/ready")[0] == 200)

    def api(self, path, **params):
        url = f"{self.base}/api/v1/{path}?" + urllib.parse.urlencode(params)
        status, text = http_get(url)
        body = json.loads(text)
        if body.get("status") != "success":
            raise Failure(f"{url}: {text}")
        return body["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]


def series_key(metric):
    """A series by its name and the labels that tell the relay's series apart."""
    labels = tuple(sorted((k, v) for k, v in metric.items()
                          if k not in ("__name__", "job", "instance")))
    return (metric["__name__"], labels)


def expected_series(services, version):
    """{(name, labels): value} for every series of the relay_ families."""
    fwd_a = len(A_TO_B) + len(B_TO_A)
    bytes_a = sum(A_TO_B) + sum(B_TO_A)
    per_service = {
        # forwarded, bytes, no_partner, unknown_sender, send_failed, results 0..3, nodes, up
        "A": (fwd_a, bytes_a, 0, len(UNKNOWN_SENDER), 0, (2, 1, 1, 1), 2, 1),
        "B": (0, 0, len(LONELY), 0, 0, (1, 0, 0, 0), 1, 1),
        "C": (0, 0, 1, 0, 0, (2, 0, 0, 0), 1, 1),
        "D": (0, 0, 0, 0, 0, (0, 0, 0, 0), 0, 0),
        "E": (len(E_PASSED), sum(E_PASSED), 0, 0, len(E_SENT) - len(E_PASSED), (2, 0, 0, 0), 2,
              1),
    }
    out = {}
    for name, (fwd, nbytes, no_partner, unknown, send_failed, results, nodes, up) in \
            per_service.items():
        ip, port = "127.0.0.1", str(services[name])
        def put(metric, value, **extra):
            labels = dict(ip=ip, port=port, **extra)
            out[(metric, tuple(sorted(labels.items())))] = float(value)
        put("relay_forwarded_datagrams_total", fwd)
        put("relay_forwarded_bytes_total", nbytes)
        put("relay_dropped_datagrams_total", no_partner, reason="no_partner")
        put("relay_dropped_datagrams_total", unknown, reason="unknown_sender")
        put("relay_dropped_datagrams_total", send_failed, reason="send_failed")
        for code, n in enumerate(results):
            put("relay_auth_responses_total", n, result=str(code))
        put("relay_nodes", nodes)
        put("relay_service_up", up)
    out[("relay_build_info", (("version", version),))] = 1.0
    out[("relay_services", ())] = float(len(per_service))
    return out


FAMILIES = ["relay_forwarded_datagrams_total", "relay_forwarded_bytes_total",
            "relay_dropped_datagrams_total", "relay_auth_responses_total", "relay_nodes",
            "relay_service_up", "relay_build_info", "relay_services"]


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: v.split() for k, v in (line.split(":", 1) for line in f)}


def check_process(prom, pid, started_between):
    """The process_ gauges as Prometheus has them against what /proc says of the relay."""
    def value(name):
        r = prom.query(f'{name}{{job="{JOB}"}}')
        if len(r) != 1:
            raise Failure(f"{name}: {len(r)} series in Prometheus, expected 1")
        return float(r[0]["value"][1])
    status = proc_status(pid)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu_now = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    kib = 1024.0
    checks = [
        # name, value in Prometheus, low, high
        ("process_start_time_seconds", value("process_start_time_seconds"),
         started_between[0] - 1.5, started_between[1] + 1.5),
        ("process_max_fds", value("process_max_fds"),
         resource.getrlimit(resource.RLIMIT_NOFILE)[0],
         resource.getrlimit(resource.RLIMIT_NOFILE)[0]),
        ("process_threads", value("process_threads"), int(status["Threads"][0]),
         int(status["Threads"][0])),
        # The HTTP connections of the scrapes come and go.
        ("process_open_fds", value("process_open_fds"), len(os.listdir(f"/proc/{pid}/fd")) - 3,
         len(os.listdir(f"/proc/{pid}/fd")) + 3),
        ("process_resident_memory_bytes", value("process_resident_memory_bytes"),
         0.75 * int(status["VmRSS"][0]) * kib, 1.25 * int(status["VmRSS"][0]) * kib),
        ("process_virtual_memory_bytes", value("process_virtual_memory_bytes"),
         0.9 * int(status["VmSize"][0]) * kib, 1.1 * int(status["VmSize"][0]) * kib),
        ("process_cpu_seconds_total", value("process_cpu_seconds_total"), 0.0, cpu_now + 0.05),
    ]
    wrong = [f"  {name} {v:g}, expected {lo:g}..{hi:g}" for name, v, lo, hi in checks
             if not lo <= v <= hi]
    if wrong:
        raise Failure("the process gauges disagree with /proc:\n" + "\n".join(wrong))


def observed_series(prom):
    """({(name, labels): value} of the relay_ families, newest sample time) from Prometheus."""
    out = {}
    newest = 0.0
    for family in FAMILIES:
        for r in prom.query(f'{family}{{job="{JOB}"}}'):
            out[series_key(r["metric"])] = float(r["value"][1])
        stamps = prom.query(f'timestamp({family}{{job="{JOB}"}})')
        newest = max([newest] + [float(r["value"][1]) for r in stamps])
    return out, newest


def difference(expected, observed):
    lines = []
    for key in sorted(set(expected) | set(observed)):
        e, o = expected.get(key), observed.get(key)
        if e != o:
            lines.append(f"  {key[0]}{dict(key[1])}: expected {e}, Prometheus has {o}")
    return lines


def drive(scratch, build, services, held):
    """The pattern of the module's docstring; returns once every datagram has been sent."""
    srv = {name: f"127.0.0.1:{port}" for name, port in services.items()}
    keys = {name: scratch.write(f"key-{name}", key + "\n") for name, key in KEYS.items()}
    wrong = scratch.write("key-wrong", "not-the-key\n")

    # Service A: probe (1), wrong key (2), the pair (0, 0), a third node (3).
    run_client_once(scratch, build, "probe", ["--probe", "--server", srv["A"], "--timeout",
                                              str(STEP_TIMEOUT), "--retries", "0"], 0)
    run_client_once(scratch, build, "wrong-key",
                    ["--server", srv["A"], "--key-file", wrong, "--id", ID_W, "--room",
                     ROOM_1, "--stdio", "--timeout", str(STEP_TIMEOUT), "--retries", "0"], 3)
    a = Client(scratch, build, "node-a", srv["A"], keys["A"], ID_A, ROOM_1)
    a.wait_admitted()
    b = Client(scratch, build, "node-b", srv["A"], keys["A"], ID_B, ROOM_1)
    b.wait_admitted()
    err = run_client_once(scratch, build, "node-c",
                          ["--server", srv["A"], "--key-file", keys["A"], "--id", ID_C,
                           "--room", ROOM_1, "--stdio", "--timeout", str(STEP_TIMEOUT),
                           "--retries", "0"], 3)
    if "result 3" not in err:
        raise Failure(f"node-c: expected result 3 (room full): {err}")

    a.send_lines(A_TO_B)
    wait_until("node-b to receive every line", STEP_TIMEOUT,
               lambda: b.stdout_size() == sum(A_TO_B) or b.exited())
    b.send_lines(B_TO_A)
    wait_until("node-a to receive every line", STEP_TIMEOUT,
               lambda: a.stdout_size() == sum(B_TO_A) or a.exited())
    a.finish()
    b.finish()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
        for d in UNKNOWN_SENDER:
            stranger.sendto(d, ("127.0.0.1", services["A"]))

    # Service B: alone in its room.
    lonely = Client(scratch, build, "lonely", srv["B"], keys["B"], ID_LONELY, ROOM_2)
    lonely.wait_admitted()
    lonely.send_lines(LONELY)
    lonely.finish()

    # Service C: an auth request, the same again from the same address, then data.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as dup:
        dup.settimeout(STEP_TIMEOUT)
        dup.connect(("127.0.0.1", services["C"]))
        for _ in range(2):
            dup.send(auth_request(KEYS["C"], ID_DUP, ROOM_3))
            if (result := answer_result(dup)) != 0:
                raise Failure(f"service C answered result {result}, expected 0")
        dup.send(b"data with no partner")
    held.close()  # D's port: nothing more to prove there

    # Service E: a pair whose longer forwards the firewall refuses.
    e1 = Client(scratch, build, "node-e1", srv["E"], keys["E"], ID_E1, ROOM_4)
    e1.wait_admitted()
    e2 = Client(scratch, build, "node-e2", srv["E"], keys["E"], ID_E2, ROOM_4)
    e2.wait_admitted()
    e1.send_lines(E_SENT)
    wait_until("node-e2 to receive the short lines", STEP_TIMEOUT,
               lambda: e2.stdout_size() == sum(E_PASSED) or e2.exited())
    e1.finish()
    e2.finish()


def check_endpoint(metrics_url, keys_ids_rooms):
    """promtool check metrics on the endpoint's own text; no key, ID or room in it."""
    _, text = http_get(metrics_url)
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
        raise Failure("promtool check metrics:\n" + lint.stdout + lint.stderr)
    leaked = [s for s in keys_ids_rooms if s in text]
    if leaked:
        raise Failure(f"the endpoint's text shows {leaked}")
    return text


def check_alerts(prom, port_d):
    """RelayServiceDown is active (pending or firing) for service D and for nothing else."""
    def active():
        alerts = [a for a in prom.api("alerts")["alerts"] if a["labels"]["alertname"] ==
                  "RelayServiceDown"]
        return alerts or None
    alerts = wait_until("the alert RelayServiceDown", SCRAPE_TIMEOUT, active, interval=0.5)
    ports = sorted(a["labels"].get("port") for a in alerts)
    if ports != [str(port_d)]:
        raise Failure(f"RelayServiceDown is active for ports {ports}, expected [{port_d}]")
    other = [a["labels"]["alertname"] for a in prom.api("alerts")["alerts"]
             if a["labels"]["alertname"] != "RelayServiceDown"]
    if other:
        raise Failure(f"alerts active that this run must not raise: {other}")


def check_operator_queries(prom, services):
    """The first queries of docs/monitoring.md answer what the pattern implies."""
    def one(expr):
        r = prom.query(expr)
        if len(r) != 1:
            raise Failure(f"{expr}: {len(r)} results, expected 1: {r}")
        return r[0]
    cases = [
        ("count by (instance) (relay_nodes == 2)", lambda r: float(r["value"][1]) == 2),
        ("count by (instance) (relay_nodes == 1)", lambda r: float(r["value"][1]) == 2),
        ("relay_services - on (instance) sum by (instance) (relay_service_up)",
         lambda r: float(r["value"][1]) == 1),
        ("topk(1, rate(relay_forwarded_bytes_total[5m]))",
         lambda r: r["metric"]["port"] == str(services["A"]) and float(r["value"][1]) > 0),
    ]
    for expr, right in cases:
        if not right(r := one(expr)):
            raise Failure(f"{expr} gives {r}")


def own_network_namespace():
    """True in a network namespace other than the one metrics_test.sh started in."""
    outer = os.environ.get("METRICS_TEST_OUTER_NETNS")
    return bool(outer) and os.readlink("/proc/self/ns/net") != outer


def refuse_large_datagrams_from(port):
    """The firewall rule of service E; it lives and dies with this namespace."""
    subprocess.run(["iptables", "-A", "OUTPUT", "-p", "udp", "-s", "127.0.0.1", "--sport",
                    str(port), "-m", "length", "--length", f"{REFUSED_FROM}:65535", "-j", "DROP"],
                   check=True, timeout=30)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: metrics_test.py BUILD_DIR")
    if not own_network_namespace():
        # The firewall rule must not reach the machine's own rules.
        sys.exit("metrics_test.py runs in a network namespace of its own: use metrics_test.sh")
    build = os.path.abspath(sys.argv[1])
    started = time.monotonic()
    scratch = Scratch()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    try:
        # D's port is held here for the whole start-up, so that its bind fails.
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind(("127.0.0.1", 0))
        services = {name: free_port(socket.SOCK_DGRAM) for name in "ABCE"}
        services["D"] = held.getsockname()[1]
        refuse_large_datagrams_from(services["E"])
        metrics_port = free_port(socket.SOCK_STREAM)
        conf = {"services": [{"port": services[n], "ip": "127.0.0.1", "key": KEYS[n]}
                             for n in "ABCDE"],
                "metrics": {"ip": "127.0.0.1", "port": metrics_port}}
        conf_path = scratch.write("relay_conf.json", json.dumps(conf, indent=2))
        before = time.time()
        relay = scratch.start("relay", [os.path.join(build, "relay-server"), conf_path])
        started_between = (before, time.time())
        metrics_url = f"http://127.0.0.1:{metrics_port}/metrics"

        def serving():
            if relay.poll() is not None:
                raise Failure(f"relay-server ended with status {relay.returncode}: " +
                              scratch.read("relay.err").decode(errors="replace"))
            _, text = http_get(metrics_url)
            up = re.findall(r'^relay_service_up\{[^}]*port="(\d+)"[^}]*\} (\S+)', text, re.M)
            return sorted((port, float(v)) for port, v in up) == sorted(
                [(str(services[n]), 1.0) for n in "ABCE"] + [(str(services["D"]), 0.0)])
        wait_until("the relay's endpoint to show A, B, C, E serving and D stopped", START_TIMEOUT,
                   serving)
        prom = Prometheus(scratch, metrics_port)

        # Before any traffic: every series exists, at 0 but for the gauges of state.
        expected = expected_series(services, project_version())
        initial = {k: (v if k[0] in ("relay_service_up", "relay_build_info", "relay_services")
                       else 0.0) for k, v in expected.items()}
        state = {}

        def at_start():
            state["observed"], _ = observed_series(prom)
            return state["observed"] == initial
        try:
            wait_until("Prometheus's first scrape of the idle relay", SCRAPE_TIMEOUT, at_start,
                       interval=0.25)
        except Failure as e:
            raise Failure(f"{e}:\n" + "\n".join(difference(initial, state.get("observed", {}))))

        drive(scratch, build, services, held)
        text = check_endpoint(metrics_url, list(KEYS.values()) + IDS_AND_ROOMS)

        def settled():
            state["observed"], state["newest"] = observed_series(prom)
            return state["observed"] == expected
        try:
            wait_until("Prometheus to show the expected values", SCRAPE_TIMEOUT, settled,
                       interval=0.25)
        except Failure as e:
            raise Failure(f"{e}:\n" + "\n".join(difference(expected, state.get("observed", {}))) +
                          "\nthe endpoint's text at the end of the pattern:\n" + text)
        # Two more scrapes, so that a count that arrives late (or twice) shows.
        settled_at = state["newest"]
        wait_until("two more scrapes", SCRAPE_TIMEOUT,
                   lambda: observed_series(prom)[1] >= settled_at + 2, interval=0.25)
        observed, _ = observed_series(prom)
        if observed != expected:
            raise Failure("the values moved after they matched:\n" +
                          "\n".join(difference(expected, observed)))

        every = prom.query(f'{{job="{JOB}"}}')
        labels = {k for r in every if r["metric"]["__name__"].startswith("relay_")
                  for k in r["metric"]}
        for r in every:
            for v in r["metric"].values():
                if any(s in v for s in list(KEYS.values()) + IDS_AND_ROOMS):
                    raise Failure(f"a label shows a key, an ID or a room: {r['metric']}")
        up = prom.query(f'up{{job="{JOB}"}}')
        if [r["value"][1] for r in up] != ["1"]:
            raise Failure(f"up{{job=\"{JOB}\"}} is {up}, expected one target at 1")
        check_alerts(prom, services["D"])
        check_process(prom, relay.pid, started_between)
        check_operator_queries(prom, services)

        print(f"ok   {len(expected)} series of {len(FAMILIES)} relay_ families exact in "
              f"Prometheus; endpoint clean for promtool; labels {sorted(labels)}; "
              f"RelayServiceDown for service D only; process_ gauges agree with /proc "
              f"({time.monotonic() - started:.1f} s)")
        print("1 passed, 0 failed")
        return 0
    except Failure as e:
        sys.stdout.flush()
        print(f"FAIL {e}", file=sys.stderr)
        for name in ("relay.err", "prometheus.err"):
            if os.path.exists(scratch.path(name)):
                tail = scratch.read(name).decode(errors="replace").splitlines()[-20:]
                print(f"--- last lines of {name}:\n" + "\n".join(tail), file=sys.stderr)
        sys.stderr.flush()
        print("0 passed, 1 failed")
        return 1
    finally:
        scratch.close()


if __name__ == "__main__":
    sys.exit(main())
