#!/usr/bin/env bash
# NAT lab: relay-server and two bridged relay-client nodes, each node behind a masquerading
# router, in network namespaces that this script makes and removes itself.
#
#   host A 10.1.0.2 -- 10.1.0.1 router A 198.51.100.1 --+
#                                                        +-- bridge -- relay 198.51.100.10:9000
#   host B 10.2.0.2 -- 10.2.0.1 router B 198.51.100.2 --+
#
# The routers SNAT their host's UDP to a port range of their public address; neither routes to
# the other's private network, so the hosts reach the relay but not each other. Steps:
#   1. text: socat on each host carries a text to the other through the bridges, both ways at
#      once; the copies must be byte-identical.
#   2. relay log volume: an idle window, every relay log line counted, scaled to lines per pair
#      per hour at the client's default intervals.
#   3. bulk: iperf (version 2) UDP, A -> B through the relay at each rate of NAT_RATES, beside the
#      same run routed without the relay (host A -> the relay host directly), the routed ceiling.
#   4. rebinding: while probes flow both ways, router A's SNAT range changes and its conntrack
#      table is flushed, so node A's public port changes. Data must flow again both ways within
#      the bound, with nothing restarted.
#   5. relay restart: while the probes still flow, the relay is killed and started again on the
#      same configuration; data must flow both ways again within the bound.
#   Steps 4 and 5 run with the lab's short timers, then again with both clients restarted at
#   their default timers and uneven probes (A every 250 ms, B every 2 s): node A rebinds, then
#   node B, then the relay restarts; each within NAT_DEFAULT_BOUND.
#   6. WireGuard: README.md's recipe "WireGuard between two sites through the relay", its
#      blocks read from README.md and run as they stand (the substitutions are listed at the
#      step), with wireguard-go between the two hosts: the handshake with only host A sending,
#      ping, TCP (iperf3) relayed and, alternating, over a direct routed path (DNAT on router
#      B), the CPU of the relay and the bridges per MB carried, and a rebinding of node A while
#      the tunnel carries a ping. Needs a TUN device; without one this step is SKIPPED.
# Prints a summary; exits 0 when the text arrived intact, bulk data passed the relay at every
# rate, the pair recovered from the rebinding and the restart, and the WireGuard tunnel came up
# and recovered; 1 otherwise. Where the lab cannot run (not root, no network namespaces), or
# its WireGuard step cannot (no TUN device), it prints a line starting with "SKIPPED:" and
# exits 77, so that a skip is never taken for a pass.
#
# Why iperf 2 and not iperf3: iperf3 needs a TCP control connection between its client and
# server, and the only path between host A and host B is the relay, which carries UDP alone.
# `iperf -u` needs no control connection: the client sends numbered datagrams, the server counts
# them. Its closing datagrams (negative sequence numbers, so first byte 0xFF) cannot travel as
# relay data, so the client runs with --no-udp-fin, the server with a time limit (-t), and loss
# is (datagrams the client sent - datagrams the server received) / datagrams sent. (The
# WireGuard step runs iperf3 inside the tunnel, which carries TCP.)
#
# Receive-only programs (the iperf server; the text and probe programs before they send): a
# bridge that has --deliver is told the fixed address 127.0.0.1:$RECV_PORT; without it the
# bridge delivers to the last program that sent to it, so a one-byte primer is sent to the
# bridge from 127.0.0.1:$RECV_PORT first.
#
# Usage: tests/nat/nat_lab.sh [BUILD_DIR]      (as root; `make test-nat` builds and runs it)
# Environment: NAT_RATES ("100 300 500", Mbit/s), NAT_BULK_SECONDS (4), NAT_LOG_WINDOW (15 s),
# NAT_AUTH_INTERVAL (3 s, the auth-request interval in the lab), NAT_KEEPALIVE (1 s, the
# zero-length keepalive interval when the client has --reauth), NAT_RECOVER_BOUND (seconds),
# NAT_RESTART_BOUND (seconds), NAT_DEFAULT_BOUND (10 s: the same at the client's default timers),
# NAT_TCP_SECONDS (3, per iperf3 run), NAT_TCP_ROUNDS (3, each one
# relayed and one direct run), NAT_PING_COUNT (100), NAT_PERF_DIR (when set and perf exists: a
# system-wide perf record with call graphs during the first relayed TCP run, saved there),
# NAT_RELAY_PRELOAD (a library preloaded into relay-server alone, e.g. the bench's
# no_udp_gso.so to measure the relay without UDP segmentation offload), NAT_OFFLOAD (1: the
# relay's configuration has "offload": true, and the lab says whether the fast path started),
# NAT_OFFLOAD_FORWARDING (1, with NAT_OFFLOAD: IP forwarding on the relay host, FORWARD policy
# DROP, which the fast path's redirect to another host needs).
set -uo pipefail
export LC_ALL=C   # EPOCHREALTIME and awk with a decimal point

BUILD=${1:-build}
RATES=${NAT_RATES:-100 300 500}
BULK_SECONDS=${NAT_BULK_SECONDS:-4}
LOG_WINDOW=${NAT_LOG_WINDOW:-15}
AUTH_LAB=${NAT_AUTH_INTERVAL:-3}
KEEPALIVE_LAB=${NAT_KEEPALIVE:-1}
TCP_SECONDS=${NAT_TCP_SECONDS:-3}
TCP_ROUNDS=${NAT_TCP_ROUNDS:-3}
PING_COUNT=${NAT_PING_COUNT:-100}
PERF_DIR=${NAT_PERF_DIR:-}
README=$(realpath "$(dirname "$0")/../../README.md")
source "$(dirname "$0")/../support/skip.sh"
DGRAM=1472         # the largest UDP payload that crosses a 1500-byte IPv4 path unfragmented
BRIDGE_PORT=7000   # each host's bridge, 127.0.0.1:7000 in its own namespace
RECV_PORT=6000     # each host's receiving program, 127.0.0.1:6000 in its own namespace
RELAY_IP=198.51.100.10
RELAY_PORT=9000

say() { printf 'nat-lab: %s\n' "$*" >&2; }
now() { printf '%s\n' "$EPOCHREALTIME"; }

if [ "$(id -u)" != 0 ]; then
  skip "NAT lab: needs root (network namespaces, veth pairs and iptables rules)"
fi

SERVER_BIN=$BUILD/relay-server
CLIENT_BIN=$BUILD/relay-client
for bin in "$SERVER_BIN" "$CLIENT_BIN"; do
  if [ ! -x "$bin" ]; then
    say "FAILED: $bin is missing; build it first (make test-nat builds it)"
    exit 1
  fi
done
SERVER_BIN=$(realpath "$SERVER_BIN")
CLIENT_BIN=$(realpath "$CLIENT_BIN")

# ---- tools -------------------------------------------------------------------------------------
need=()
command -v ip >/dev/null || need+=(iproute2)
command -v iptables >/dev/null || need+=(iptables)
command -v conntrack >/dev/null || need+=(conntrack)
command -v socat >/dev/null || need+=(socat)
command -v iperf >/dev/null || need+=(iperf)
command -v iperf3 >/dev/null || need+=(iperf3)
command -v ping >/dev/null || need+=(iputils-ping)
{ command -v wg && command -v wg-quick; } >/dev/null || need+=(wireguard-tools)
command -v wireguard-go >/dev/null || need+=(wireguard-go)
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"; } \
      >/dev/null 2>&1; then
    say "FAILED: cannot install ${need[*]} (apt-get failed)"
    exit 1
  fi
fi

# ---- namespaces, and their removal on every way out ------------------------------------------
P=natlab$$
NS_PUB=$P-pub NS_RELAY=$P-relay NS_RA=$P-ra NS_RB=$P-rb NS_HA=$P-ha NS_HB=$P-hb
CREATED=()
TMP=$(mktemp -d /tmp/natlab.XXXXXX)
if [ -n "${NAT_RELAY_PRELOAD:-}" ]; then  # the relay alone runs with it; its pid stays the relay's
  printf '#!/bin/sh\nexport LD_PRELOAD=%q\nexec %q "$@"\n' "$(realpath "$NAT_RELAY_PRELOAD")" "$SERVER_BIN" \
    >"$TMP/relay-server" && chmod +x "$TMP/relay-server" && SERVER_BIN=$TMP/relay-server
fi
# WireGuard: the interfaces the lab brings up (named after this run: the userspace WireGuard
# keeps one control socket per interface in /var/run/wireguard, which all namespaces share),
# whether the lab made that folder, and processes outside the namespaces (perf).
WG_RUN=/var/run/wireguard
WG_IFS=()
WG_RUN_MADE=0
[ -d "$WG_RUN" ] || WG_RUN_MADE=1
HOST_PIDS=()

cleanup() {
  local ns pid left i ifc
  for pid in "${HOST_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for ns in "${CREATED[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  # Bounded wait for them to go, then force the rest.
  for ((i = 0; i < 30; i++)); do
    left=0
    for ns in "${CREATED[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
    [ $left = 0 ] && break
    sleep 0.1
  done
  for ns in "${CREATED[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  wait 2>/dev/null
  # wireguard-go removes its socket and its interface when it is ended; one that was forced
  # leaves its socket behind.
  for ifc in "${WG_IFS[@]}"; do rm -f "$WG_RUN/$ifc.sock"; done
  [ $WG_RUN_MADE = 1 ] && rmdir "$WG_RUN" 2>/dev/null
  # Deleting a namespace removes its veth ends, the bridge, its iptables rules and its
  # conntrack table with it (and a WireGuard interface that is still there).
  for ns in "${CREATED[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for ns in "$NS_PUB" "$NS_RELAY" "$NS_RA" "$NS_RB" "$NS_HA" "$NS_HB"; do
  if ! ip netns add "$ns" 2>"$TMP/netns.err"; then
    skip "NAT lab: cannot create network namespaces ($(head -1 "$TMP/netns.err"));" \
      "needs CAP_NET_ADMIN"
  fi
  CREATED+=("$ns")
  if ! ip -n "$ns" link set lo up 2>"$TMP/netns.err"; then
    skip "NAT lab: cannot configure a network namespace ($(head -1 "$TMP/netns.err"));" \
      "needs CAP_NET_ADMIN"
  fi
done

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Fails the whole run on a set-up step that does not work.
must() { "$@" || { say "FAILED: set-up step failed: $*"; exit 1; }; }

# A veth pair whose ends are created directly inside the two namespaces.
veth() { must ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"; }

if ! ip -n "$NS_PUB" link add br0 type bridge 2>"$TMP/netns.err"; then
  skip "NAT lab: cannot create a bridge in a namespace ($(head -1 "$TMP/netns.err"))"
fi
must ip -n "$NS_PUB" link set br0 up
for end in relay:$NS_RELAY ra:$NS_RA rb:$NS_RB; do
  veth "${end#*:}" eth0 "$NS_PUB" "p-${end%%:*}"
  must ip -n "$NS_PUB" link set "p-${end%%:*}" master br0 up
done
must ip -n "$NS_RELAY" addr add $RELAY_IP/24 dev eth0
must ip -n "$NS_RELAY" link set eth0 up
if [ "${NAT_OFFLOAD:-0}" = 1 ] && [ "${NAT_OFFLOAD_FORWARDING:-0}" = 1 ]; then
  # The fast path redirects a pair's datagrams out of the device they came in on, which takes
  # IP forwarding there; the FORWARD policy DROP keeps the relay host from routing anything
  # else, as the operator's guide says to. Without it every datagram of the lab's pairs goes
  # up to the worker.
  must in_ns "$NS_RELAY" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
  must in_ns "$NS_RELAY" iptables -P FORWARD DROP
fi

# router NS PUBLIC_IP PRIVATE_NET(10.N.0) HOST_NS
router() {
  local r=$1 pub=$2 net=$3 h=$4
  veth "$r" eth1 "$h" eth0
  must ip -n "$r" addr add "$pub/24" dev eth0
  must ip -n "$r" addr add "$net.1/24" dev eth1
  must ip -n "$r" link set eth0 up
  must ip -n "$r" link set eth1 up
  must in_ns "$r" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
  must in_ns "$r" iptables -t nat -A POSTROUTING -o eth0 -p udp -j SNAT --to-source "$pub:20000-20999"
  must in_ns "$r" iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE
  must ip -n "$h" addr add "$net.2/24" dev eth0
  must ip -n "$h" link set eth0 up
  must ip -n "$h" route add default via "$net.1"
}
router "$NS_RA" 198.51.100.1 10.1.0 "$NS_HA"
router "$NS_RB" 198.51.100.2 10.2.0 "$NS_HB"

# The two private hosts must not reach each other: each router has no route to the other
# private network, and the relay host has none to either.
for pair in "$NS_RA:10.2.0.2" "$NS_RB:10.1.0.2" "$NS_RELAY:10.1.0.2"; do
  if ip -n "${pair%%:*}" route get "${pair#*:}" >/dev/null 2>&1; then
    say "FAILED: ${pair%%:*} has a route to ${pair#*:}; the hosts must reach the relay only"
    exit 1
  fi
done

# Bounded wait: wait_for SECONDS COMMAND... until COMMAND succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((${EPOCHREALTIME/./} + limit * 1000000))
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -ge "$end" ] && return 1
    sleep 0.05
  done
}
udp_bound() { in_ns "$1" ss -Huna "src $2" 2>/dev/null | grep -q .; }
pid_alive() { kill -0 "$1" 2>/dev/null; }
pid_gone() { ! pid_alive "$1"; }

# ---- the client's abilities ------------------------------------------------------------------
HELP=$("$CLIENT_BIN" --help 2>&1)
has_opt() { grep -q -- "$1" <<<"$HELP"; }
# The number after "default" in an option's paragraph of --help, or nothing.
help_default() {
  awk -v opt="$1" '
    $1 == opt { on = 1 } on && NR > 1 && $1 ~ /^--/ && $1 != opt { exit }
    on { print }' <<<"$HELP" | tr -s ' \n' '  ' | grep -oE 'default:? [0-9]+(\.[0-9]+)?' | head -1 |
    grep -oE '[0-9.]+$'
}
HAVE_REAUTH=0 HAVE_DELIVER=0 HAVE_RATE=0
has_opt --reauth && HAVE_REAUTH=1
has_opt --deliver && HAVE_DELIVER=1
has_opt --rate && HAVE_RATE=1
if [ $HAVE_REAUTH = 1 ]; then
  # --keepalive sends zero-length datagrams, --reauth the auth request.
  CLIENT_TIMING=(--keepalive "$KEEPALIVE_LAB" --reauth "$AUTH_LAB")
  DEF_AUTH=$(help_default --reauth) DEF_KEEPALIVE=$(help_default --keepalive)
  KEEPALIVE_NOTE="zero-length keepalive every $KEEPALIVE_LAB s, auth request every $AUTH_LAB s"
else
  # --keepalive is the auth request itself.
  CLIENT_TIMING=(--keepalive "$AUTH_LAB")
  DEF_AUTH=$(help_default --keepalive) DEF_KEEPALIVE=
  KEEPALIVE_NOTE="auth request every $AUTH_LAB s (the keepalive), no zero-length keepalive"
fi
DELIVER=()
[ $HAVE_DELIVER = 1 ] && DELIVER=(--deliver "127.0.0.1:$RECV_PORT")
# How long data may take to flow again after the rebinding: the rebound node learns of it at
# its next auth request (at most one interval), and its partner, evicted by the recovery,
# returns at its own next auth request (at most one more); plus two seconds of slack.
RECOVER_BOUND=${NAT_RECOVER_BOUND:-$(awk -v a="$AUTH_LAB" 'BEGIN { print 2 * a + 2 }')}
say "client options: --reauth $([ $HAVE_REAUTH = 1 ] && echo yes || echo no)," \
  "--deliver $([ $HAVE_DELIVER = 1 ] && echo yes || echo no)," \
  "--rate $([ $HAVE_RATE = 1 ] && echo yes || echo no) (--rate paces --stdio; the lab uses bridges)"
say "lab timing: $KEEPALIVE_NOTE"

# ---- relay and clients -----------------------------------------------------------------------
KEY="natlab-$$-$RANDOM$RANDOM"
OFFLOAD_MEMBER=
[ "${NAT_OFFLOAD:-0}" = 1 ] && OFFLOAD_MEMBER=', "offload": true'
printf '{"services": [{"port": %d, "ip": "%s", "key": "%s"}]%s}\n' $RELAY_PORT $RELAY_IP "$KEY" \
  "$OFFLOAD_MEMBER" >"$TMP/relay_conf.json"
start_relay() {  # sets RELAY_PID; fails when the relay does not bind within 5 s
  ip netns exec "$NS_RELAY" "$SERVER_BIN" "$TMP/relay_conf.json" >>"$TMP/relay.out" 2>>"$TMP/relay.log" &
  RELAY_PID=$!
  wait_for 5 udp_bound "$NS_RELAY" "$RELAY_IP:$RELAY_PORT"
}
start_relay ||
  { say "FAILED: relay-server did not bind $RELAY_IP:$RELAY_PORT"; cat "$TMP/relay.log" >&2; exit 1; }
if [ -n "$OFFLOAD_MEMBER" ]; then
  wait_for 5 grep -q "fast path " "$TMP/relay.log"
  say "offload: $(grep -o 'fast path .*' "$TMP/relay.log" | head -1)"
fi

start_client() {  # NS ID LOG ROOM [TIMER OPTIONS...]
  local ns=$1 id=$2 log=$3 room=$4; shift 4
  RELAY_KEY=$KEY ip netns exec "$ns" "$CLIENT_BIN" --server "$RELAY_IP:$RELAY_PORT" --id "$id" --room "$room" \
    --bridge $BRIDGE_PORT "$@" "${DELIVER[@]}" >"$log" 2>&1 &
}
start_client "$NS_HA" node-a "$TMP/client-a.log" lab "${CLIENT_TIMING[@]}"; CLIENT_A=$!
start_client "$NS_HB" node-b "$TMP/client-b.log" lab "${CLIENT_TIMING[@]}"; CLIENT_B=$!
for c in a b; do
  if ! wait_for 10 grep -q "admitted" "$TMP/client-$c.log"; then
    say "FAILED: node $c was not admitted"; cat "$TMP/client-$c.log" >&2; exit 1
  fi
done
say "relay on $RELAY_IP:$RELAY_PORT; node-a and node-b admitted, bridges on 127.0.0.1:$BRIDGE_PORT"

# Without --deliver, a bridge delivers to the last program that sent to it: send one byte from
# the receiving port so that it learns where to deliver. The byte reaches the other node's
# receiving port, where nothing listens yet (or an old listener that ignores it).
delivers_to_receiver() { grep "now go to" "$1" | tail -1 | grep -q "127.0.0.1:$RECV_PORT,"; }
prime() {  # NS CLIENT_LOG
  [ $HAVE_DELIVER = 1 ] && return 0
  delivers_to_receiver "$2" && return 0
  printf p | in_ns "$1" socat -u - "UDP-SENDTO:127.0.0.1:$BRIDGE_PORT,bind=127.0.0.1:$RECV_PORT,reuseaddr"
  wait_for 2 delivers_to_receiver "$2" || say "warning: the bridge in $1 did not confirm the primer"
}

FAILURES=()

# ---- 1. text both ways -----------------------------------------------------------------------
make_text() {  # NAME FILE
  local i
  for ((i = 1; i <= 600; i++)); do
    printf '%s line %04d: the quick brown fox jumps over the lazy dog; äöü ß € 0123456789\n' "$1" "$i"
  done >"$2"
}
make_text "from A" "$TMP/text-a"
make_text "from B" "$TMP/text-b"
prime "$NS_HA" "$TMP/client-a.log"
prime "$NS_HB" "$TMP/client-b.log"
# Each host: one socat on 127.0.0.1:$RECV_PORT, connected to its bridge, sending its text (once
# the go file exists, so that both are listening first) and writing what arrives.
text_peer() {  # NS IN OUT
  ip netns exec "$1" bash -c 'for ((i = 0; i < 200; i++)); do [ -e "$1" ] && exec cat "$2"; sleep 0.05; done' \
    _ "$TMP/go" "$2" |
    ip netns exec "$1" socat -b 1400 -t 30 - "UDP:127.0.0.1:$BRIDGE_PORT,bind=127.0.0.1:$RECV_PORT" >"$3" &
}
text_peer "$NS_HA" "$TMP/text-a" "$TMP/recv-a"; TEXT_A=$!
text_peer "$NS_HB" "$TMP/text-b" "$TMP/recv-b"; TEXT_B=$!
wait_for 5 udp_bound "$NS_HA" "127.0.0.1:$RECV_PORT" && wait_for 5 udp_bound "$NS_HB" "127.0.0.1:$RECV_PORT" ||
  { say "FAILED: the text programs did not start"; exit 1; }
touch "$TMP/go"
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
text_done() { [ "$(size "$TMP/recv-b")" -ge "$(size "$TMP/text-a")" ] &&
  [ "$(size "$TMP/recv-a")" -ge "$(size "$TMP/text-b")" ]; }
wait_for 15 text_done
kill "$TEXT_A" "$TEXT_B" 2>/dev/null; wait "$TEXT_A" "$TEXT_B" 2>/dev/null
TEXT_AB=$(size "$TMP/recv-b") TEXT_BA=$(size "$TMP/recv-a") TEXT_LEN=$(size "$TMP/text-a")
if cmp -s "$TMP/text-a" "$TMP/recv-b" && cmp -s "$TMP/text-b" "$TMP/recv-a"; then
  TEXT_RESULT="PASS: $TEXT_LEN bytes each way, byte-identical"
else
  # The same 1400-byte datagrams (socat -b 1400) in another order: they overtook each other.
  how() { python3 -c 'import sys
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
cut = lambda t: sorted(t[i:i + 1400] for i in range(0, len(t), 1400))
print("identical" if a == b else "reordered" if cut(a) == cut(b) else "different")' "$1" "$2"; }
  TEXT_RESULT="FAIL: sent $TEXT_LEN bytes each way; received A->B $TEXT_AB ($(how "$TMP/text-a" "$TMP/recv-b")), B->A $TEXT_BA ($(how "$TMP/text-b" "$TMP/recv-a")), not identical"
  FAILURES+=("text")
fi
say "text: $TEXT_RESULT"

# ---- 2. relay log lines in an idle window ----------------------------------------------------
LOG_START=$(wc -l <"$TMP/relay.log")
T_LOG0=$(now)
sleep "$LOG_WINDOW"   # the measurement window itself, not a wait for an event
T_LOG1=$(now)
LOG_END=$(wc -l <"$TMP/relay.log")
sed -n "$((LOG_START + 1)),${LOG_END}p" "$TMP/relay.log" >"$TMP/log-window"
LOG_AUTH=$(grep -c "it's a dup auth request" "$TMP/log-window")
LOG_ALL=$(wc -l <"$TMP/log-window")
LOG_OTHER=$((LOG_ALL - LOG_AUTH))
LOG_SECONDS=$(awk -v a="$T_LOG0" -v b="$T_LOG1" 'BEGIN { printf "%.1f", b - a }')
# Lines per pair per hour at the default intervals: the lines that answer auth requests scale
# with the auth-request interval, every other line with the keepalive interval (the auth
# request itself when the client has no separate keepalive).
if [ $HAVE_REAUTH = 1 ]; then
  OTHER_LAB=$KEEPALIVE_LAB OTHER_DEF=${DEF_KEEPALIVE:-}
else
  OTHER_LAB=$AUTH_LAB OTHER_DEF=${DEF_AUTH:-}
fi
LOG_FORMULA="3600/$LOG_SECONDS s x ($LOG_AUTH auth lines x $AUTH_LAB/${DEF_AUTH:-?} + $LOG_OTHER other lines x $OTHER_LAB/${OTHER_DEF:-?})"
if [ -n "${DEF_AUTH:-}" ] && { [ "$LOG_OTHER" = 0 ] || [ -n "$OTHER_DEF" ]; }; then
  LOG_PER_HOUR=$(awk -v w="$LOG_SECONDS" -v a="$LOG_AUTH" -v al="$AUTH_LAB" -v ad="$DEF_AUTH" \
    -v o="$LOG_OTHER" -v ol="$OTHER_LAB" -v od="${OTHER_DEF:-1}" \
    'BEGIN { printf "%.0f", 3600 / w * (a * al / ad + o * ol / od) }')
else
  LOG_PER_HOUR="n/a (no default interval found in relay-client --help)"
fi
say "log: $LOG_ALL lines in $LOG_SECONDS s ($LOG_AUTH answering auth requests); $LOG_FORMULA = $LOG_PER_HOUR per pair per hour"

# ---- 3. bulk, relayed and routed -------------------------------------------------------------
# iperf_run SERVER_NS SERVER_BIND CLIENT_TARGET RATE TAG -> prints "SENT RECEIVED"
iperf_run() {
  local sns=$1 bind=$2 target=$3 rate=$4 tag=$5 spid
  ip netns exec "$sns" iperf -s -u -B "$bind" -p $RECV_PORT -l $DGRAM -t $((BULK_SECONDS + 3)) \
    >"$TMP/iperf-s-$tag" 2>&1 &
  spid=$!
  wait_for 5 udp_bound "$sns" "$bind:$RECV_PORT" || { kill "$spid" 2>/dev/null; echo "0 0"; return; }
  in_ns "$NS_HA" timeout $((BULK_SECONDS + 10)) iperf -c "${target%:*}" -p "${target#*:}" -u \
    -b "${rate}M" -l $DGRAM -t "$BULK_SECONDS" --no-udp-fin >"$TMP/iperf-c-$tag" 2>&1
  # The server ends by its own time limit; bounded wait, then it is ended.
  wait_for 8 pid_gone "$spid" || kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  local sent received
  sent=$(grep -oE 'Sent [0-9]+ datagrams' "$TMP/iperf-c-$tag" | tail -1 | grep -oE '[0-9]+')
  # The server's last report: "... Jitter LOST/TOTAL (PCT%)"; received = TOTAL - LOST.
  received=$(grep -E ' sec ' "$TMP/iperf-s-$tag" | grep -oE '[0-9]+/ *[0-9]+ +\(' | tail -1 |
    awk -F'[/(]' '{ print $2 - $1 }')
  echo "${sent:-0} ${received:-0}"
}
snmp_counter() {  # NS PROTO NAME: a counter of the namespace's /proc/net/snmp (PROTO Ip, Udp, ...)
  ip netns exec "$1" awk -v proto="$2:" -v name="$3" '$1 == proto { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 }
    else print $col[name] }' /proc/net/snmp
}
# The namespace's count of datagrams dropped because a socket's receive buffer was full.
rcvbuf_errors() { snmp_counter "$1" Udp RcvbufErrors; }
loss_pct() { awk -v s="$1" -v r="$2" 'BEGIN { if (s <= 0) print "n/a"; else printf "%.2f", 100 * (s - r) / s }'; }

declare -A BULK DROPS BULK_CPU
LOAD_BULK=$(cut -d' ' -f1-3 /proc/loadavg)   # the machine is shared: read the figures with it
for rate in $RATES; do
  read -r s r < <(iperf_run "$NS_RELAY" $RELAY_IP "$RELAY_IP:$RECV_PORT" "$rate" "routed-$rate")
  BULK[routed-$rate]="$s $r"
  prime "$NS_HB" "$TMP/client-b.log"
  d0=("$(rcvbuf_errors "$NS_HA")" "$(rcvbuf_errors "$NS_RELAY")" "$(rcvbuf_errors "$NS_HB")")
  c0=$(awk '{ print $14 + $15 }' "/proc/$RELAY_PID/stat")
  read -r s2 r2 < <(iperf_run "$NS_HB" 127.0.0.1 "127.0.0.1:$BRIDGE_PORT" "$rate" "relay-$rate")
  BULK[relay-$rate]="$s2 $r2"
  # The relay's CPU per MB that reached host B (each datagram crosses the relay once).
  BULK_CPU[$rate]=$(awk -v t=$(($(awk '{ print $14 + $15 }' "/proc/$RELAY_PID/stat") - c0)) \
    -v hz="$(getconf CLK_TCK)" -v r="$r2" -v d=$DGRAM \
    'BEGIN { printf "%.1f", (r > 0 ? t * 1000 / hz / (r * d / 1048576) : 0) }')
  DROPS[$rate]="host A $(($(rcvbuf_errors "$NS_HA") - d0[0])), relay $(($(rcvbuf_errors "$NS_RELAY") - d0[1])), host B $(($(rcvbuf_errors "$NS_HB") - d0[2]))"
  say "bulk ${rate} Mbit/s: relayed sent $s2 received $r2 (loss $(loss_pct "$s2" "$r2") %);" \
    "routed sent $s received $r (loss $(loss_pct "$s" "$r") %); receive-buffer drops: ${DROPS[$rate]}"
  if [ "${r2:-0}" -le 0 ]; then FAILURES+=("bulk ${rate}M: nothing passed the relay"); fi
done

# ---- 4. and 5. rebinding and relay restart, with the lab's timers and at the defaults ---------
# Probes: each host sends a numbered, time-stamped line to its bridge from its receiving port
# every SECONDS_APART, and writes each line that arrives with its arrival time. The pipeline
# runs in a process group of its own, so that stop_probes ends all of it and frees the port.
probe() {  # NS NAME OUT SECONDS_APART; $! is the process group's id
  setsid ip netns exec "$1" bash -c '
    for ((i = 1; i <= 100000; i++)); do printf "%s %d %s\n" "$1" $i "$EPOCHREALTIME"; sleep "$2"; done |
      socat -b 1400 -t 1 - "UDP:127.0.0.1:$3,bind=127.0.0.1:$4" 2>>"$5" |
      while read -r who n sent; do printf "%s %s %s %s\n" "$EPOCHREALTIME" "$who" "$n" "$sent"; done' \
    _ "$2" "$4" "$BRIDGE_PORT" "$RECV_PORT" "$TMP/probe-socat.log" >"$3" &
}
start_probes() {  # SECONDS_APART_A SECONDS_APART_B
  : >"$TMP/probe-a"; : >"$TMP/probe-b"
  probe "$NS_HA" A "$TMP/probe-a" "$1"; PROBE_A=$!
  probe "$NS_HB" B "$TMP/probe-b" "$2"; PROBE_B=$!
}
stop_probes() {
  kill -- "-$PROBE_A" "-$PROBE_B" 2>/dev/null
  wait "$PROBE_A" "$PROBE_B" 2>/dev/null
  wait_for 5 eval '! udp_bound "$NS_HA" "127.0.0.1:$RECV_PORT" && ! udp_bound "$NS_HB" "127.0.0.1:$RECV_PORT"'
}
# First arrival of a line sent after time T in FILE, or nothing.
first_after() { awk -v t="$2" '$4 > t { print $1; exit }' "$1" 2>/dev/null; }
flowing() { [ -n "$(first_after "$TMP/probe-a" "$1")" ] && [ -n "$(first_after "$TMP/probe-b" "$1")" ]; }
flowing_or_dead() { flowing "$1" || ! pid_alive "$CLIENT_A" || ! pid_alive "$CLIENT_B"; }
# Seconds from T until a line sent after T has arrived on each side.
both_ways_after() {
  local ab ba
  ab=$(first_after "$TMP/probe-b" "$1") ba=$(first_after "$TMP/probe-a" "$1")
  awk -v a="$ab" -v b="$ba" -v t="$1" 'BEGIN { m = a > b ? a : b; printf "%.2f", m - t }'
}
# Why data does not flow, in WHY: a client that exited, with its last result line. (Not in a
# subshell: it waits for the client's status.)
why_not_flowing() {  # T_EVENT BOUND
  local c pidvar st line after
  WHY="data did not flow again within $2 s"
  for c in A B; do
    pidvar=CLIENT_$c
    if ! pid_alive "${!pidvar}"; then
      wait "${!pidvar}"; st=$?
      line=$(grep -E 'result [0-9]' "$TMP/client-${c,,}.log" | tail -1)
      after=$(awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }')
      WHY="node $c's client exited with status $st within $after s: ${line#relay-client: }"
    fi
  done
}

# Waits up to BOUND for a line sent after T to arrive on each side. Succeeds with TOOK, the
# seconds that took, when they came within BOUND; otherwise STEP_RESULT says why, and NAME is
# added to FAILURES.
flows_again_within() {  # T BOUND NAME
  wait_for "${2%.*}" flowing_or_dead "$1"
  if ! flowing "$1"; then
    why_not_flowing "$1" "$2"
    STEP_RESULT="FAIL: $WHY"
    FAILURES+=("$3"); return 1
  fi
  TOOK=$(both_ways_after "$1")
  if ! awk -v r="$TOOK" -v b="$2" 'BEGIN { exit !(r <= b) }'; then
    STEP_RESULT="FAIL: data flows again both ways only after $TOOK s, beyond the bound of $2 s"
    FAILURES+=("$3"); return 1
  fi
}

# A rebinding: while the probes flow both ways, a router's SNAT range changes and its conntrack
# table is flushed, so its node's public port changes. Data must flow again both ways within
# BOUND, with nothing restarted. Sets STEP_RESULT; a failure is added to FAILURES as NAME.
rebind_step() {  # NODE(A|B) RANGE BOUND NAME
  local node=$1 range=$2 bound=$3 name=$4 r pub host old_map new_map t_rebind
  r=NS_R$node
  if [ "$node" = A ]; then pub=198.51.100.1 host=10.1.0.2; else pub=198.51.100.2 host=10.2.0.2; fi
  if ! wait_for 10 flowing "$(now)"; then
    STEP_RESULT="FAIL: the probes did not flow both ways before the rebinding"
    FAILURES+=("$name"); return
  fi
  old_map=$(in_ns "${!r}" conntrack -L -p udp -s $host 2>/dev/null | grep -oE 'dport=[0-9]+' | tail -1)
  must in_ns "${!r}" iptables -t nat -R POSTROUTING 1 -o eth0 -p udp -j SNAT --to-source "$pub:$range"
  must in_ns "${!r}" conntrack -F 2>/dev/null
  t_rebind=$(now)
  say "$name: router $node now maps to ports $range ($old_map before), conntrack flushed"
  flows_again_within "$t_rebind" "$bound" "$name" || return
  new_map=$(in_ns "${!r}" conntrack -L -p udp -s $host 2>/dev/null | grep -oE 'dport=[0-9]+' | tail -1)
  STEP_RESULT="PASS: data flows again both ways after $TOOK s (bound $bound s; router $node now $new_map), no restart"
}

# A relay restart: the relay is killed (SIGKILL, as in a crash) and started at once on the same
# configuration: its rooms are empty, and it drops both nodes' datagrams as coming from unknown
# senders until each node has sent its auth request again. Measured from the new relay's bind
# until a probe line sent after it has arrived on each side. Sets STEP_RESULT.
restart_step() {  # BOUND NAME
  local bound=$1 name=$2 t_kill t_up
  if ! wait_for 10 flowing "$(now)"; then
    STEP_RESULT="FAIL: the probes did not flow both ways before the restart"
    FAILURES+=("$name"); return
  fi
  kill -KILL "$RELAY_PID" 2>/dev/null
  wait "$RELAY_PID" 2>/dev/null
  t_kill=$(now)
  if ! start_relay; then
    STEP_RESULT="FAIL: relay-server did not bind $RELAY_IP:$RELAY_PORT again"
    FAILURES+=("$name"); return
  fi
  t_up=$(now)
  say "$name: killed, bound again after $(awk -v a="$t_kill" -v b="$t_up" 'BEGIN { printf "%.2f", b - a }') s"
  flows_again_within "$t_up" "$bound" "$name" ||
    { STEP_RESULT+=" (from the new relay binding its port)"; return; }
  STEP_RESULT="PASS: data flows again both ways $TOOK s after the new relay bound its port (bound $bound s)"
}

# With the lab's short timers, both probes every 50 ms. The restart's bound is the
# rebinding's: generous for a client that rejoins at its next auth request (every $AUTH_LAB s in
# the lab), and for one that rejoins sooner.
RESTART_BOUND=${NAT_RESTART_BOUND:-$RECOVER_BOUND}
start_probes 0.05 0.05
rebind_step A 30000-30999 "$RECOVER_BOUND" "rebinding"; REBIND_RESULT=$STEP_RESULT
say "rebinding node A, lab timers: $REBIND_RESULT"
restart_step "$RESTART_BOUND" "relay restart"; RESTART_RESULT=$STEP_RESULT
say "relay restart, lab timers: $RESTART_RESULT"
stop_probes

# At the client's default timers (no timer option), with uneven traffic as a user's programs
# make it: host A's probe sends every 250 ms, host B's every 2 s. So each node's silence rule
# fires at its own time: B hears A often and notices a silence first, A hears B every 2 s and
# later. When A rebinds, B asks first (the relay still holds both and answers it as a
# duplicate) and A's recovery then empties B out of the room; when B rebinds, B asks first
# and recovers, and A's request then joins it. Either way data must flow both ways within
# DEFAULT_BOUND; the restart follows. The new clients join a room of their own: the relay still
# holds the old clients' addresses in theirs.
DEFAULT_BOUND=${NAT_DEFAULT_BOUND:-10}
kill "$CLIENT_A" "$CLIENT_B" 2>/dev/null
wait_for 5 pid_gone "$CLIENT_A"; wait_for 5 pid_gone "$CLIENT_B"
wait "$CLIENT_A" "$CLIENT_B" 2>/dev/null
start_client "$NS_HA" node-a "$TMP/client-a.log" lab-defaults; CLIENT_A=$!
start_client "$NS_HB" node-b "$TMP/client-b.log" lab-defaults; CLIENT_B=$!
for c in a b; do
  wait_for 10 grep -q "admitted" "$TMP/client-$c.log" ||
    { say "FAILED: node $c was not admitted at the default timers"; cat "$TMP/client-$c.log" >&2; exit 1; }
done
start_probes 0.25 2
rebind_step A 31000-31999 "$DEFAULT_BOUND" "rebinding A at the defaults"; REBIND_DEF_A=$STEP_RESULT
say "rebinding node A, default timers: $REBIND_DEF_A"
rebind_step B 30000-30999 "$DEFAULT_BOUND" "rebinding B at the defaults"; REBIND_DEF_B=$STEP_RESULT
say "rebinding node B, default timers: $REBIND_DEF_B"
restart_step "$DEFAULT_BOUND" "relay restart at the defaults"; RESTART_DEF=$STEP_RESULT
say "relay restart, default timers: $RESTART_DEF"
stop_probes

# ---- 6. WireGuard through the relay, as README.md says it ------------------------------------
# The blocks of README.md's section "WireGuard between two sites through the relay" that follow
# a line "<!-- nat-lab: NAME -->" run here as they stand, site A on host A and site B on host B,
# with these substitutions and no others: "relay-client" is the binary under test, followed by
# the lab's short client timers ($KEEPALIVE_NOTE); "/etc/wireguard" is a folder of the lab's;
# "<site X's private.key>" and "<site X's public.key>" are the keys that the "keys" block made;
# the interface "wg-relay" is named after this run (wg-quick names the interface after its
# configuration file). The relay is the lab's relay at the address the README gives. The lab
# adds only what the README leaves to the reader: the traffic, and a direct routed path (DNAT on
# router B to host B's ListenPort) to compare with.
readme_block() {  # NAME -> the block's lines
  awk -v mark="<!-- nat-lab: $1 -->" '
    $0 == mark { armed = 1; next }
    armed && !on && /^```/ { on = 1; next }
    on && /^```/ { exit }
    on { print }' "$README"
}
conf_value() { awk -F' *= *' -v k="$2" '$1 == k { print $2; exit }' "$1"; }
ping_once() { in_ns "$1" ping -n -c 1 -W 1 "$2" >/dev/null 2>&1; }
# PING_COUNT pings 20 ms apart -> "MEDIAN_MS RECEIVED"
ping_stats() {
  in_ns "$1" ping -n -c "$PING_COUNT" -i 0.02 -W 1 "$2" 2>/dev/null | grep -oE 'time=[0-9.]+' |
    cut -d= -f2 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a 0";
      else printf "%.3f %d\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, NR }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
CLK_TCK=$(getconf CLK_TCK)
tcp_listening() { in_ns "$1" ss -Htln "src $2" 2>/dev/null | grep -q .; }
# The arrival time of the first reply in a `ping -D` log whose request left after T.
reply_after() {  # FILE T
  awk -v t="$2" '/time=/ {
      ts = substr($1, 2, length($1) - 2)
      for (i = 1; i <= NF; i++) if ($i ~ /^time=/) rtt = substr($i, 6)
      if (ts - rtt / 1000 > t) { print ts; exit } }' "$1" 2>/dev/null
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0;
  else printf "%.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

WG_LINES=() WG_SKIP=
wg_fail() { WG_LINES+=("FAIL: $*"); FAILURES+=("wireguard"); say "wireguard: FAIL: $*"; }

wireguard_step() {
  local s ns dir ifc blk t k f
  local -a words
  # The README's bridges join the same service in a room of their own; the lab's own clients
  # would take the service back at their next auth request, so they go first.
  kill "$CLIENT_A" "$CLIENT_B" 2>/dev/null
  wait_for 5 pid_gone "$CLIENT_A"; wait_for 5 pid_gone "$CLIENT_B"
  kill -KILL "$CLIENT_A" "$CLIENT_B" 2>/dev/null
  wait "$CLIENT_A" "$CLIENT_B" 2>/dev/null
  for blk in bridge-a bridge-b keys conf-a conf-b up; do
    [ -n "$(readme_block $blk)" ] || { wg_fail "README.md has no block after <!-- nat-lab: $blk -->"; return; }
  done

  IF_A=nlwa$$ IF_B=nlwb$$
  for s in a b; do
    ns=NS_H${s^^} ifc=IF_${s^^} dir=$TMP/wg-$s
    mkdir -m 700 "$dir"
    # The bridge.
    read -ra words <<<"$(readme_block "bridge-$s")"
    [ "${words[0]}" = relay-client ] || { wg_fail "the bridge-$s block does not start with relay-client"; return; }
    words[0]=$CLIENT_BIN
    RELAY_KEY=$KEY ip netns exec "${!ns}" "${words[@]}" "${CLIENT_TIMING[@]}" >"$TMP/bridge-$s.log" 2>&1 &
    eval "BRIDGE_${s^^}=\$!"
    # The key pair.
    blk=$(readme_block keys)
    if ! in_ns "${!ns}" bash -e -c "${blk//\/etc\/wireguard/$dir}" >"$TMP/wg-keys-$s.log" 2>&1 ||
        [ ! -s "$dir/private.key" ] || [ ! -s "$dir/public.key" ]; then
      wg_fail "site ${s^^}: the keys block failed: $(head -c 300 "$TMP/wg-keys-$s.log")"; return
    fi
  done
  for s in a b; do
    ifc=IF_${s^^} dir=$TMP/wg-$s
    t=$(readme_block "conf-$s")
    for k in A B; do
      for f in private public; do
        t=${t//"<site $k's $f.key>"/"$(cat "$TMP/wg-${k,,}/$f.key")"}
      done
    done
    if grep -q '[<>]' <<<"$t"; then
      wg_fail "site ${s^^}'s configuration has a placeholder the lab does not know: $(grep '[<>]' <<<"$t" | head -1)"; return
    fi
    (umask 077 && printf '%s\n' "$t" >"$dir/${!ifc}.conf")
  done
  for s in a b; do
    if ! wait_for 10 grep -q "admitted" "$TMP/bridge-$s.log"; then
      wg_fail "site ${s^^}'s bridge was not admitted: $(tail -2 "$TMP/bridge-$s.log" | tr '\n' ' ')"; return
    fi
  done
  for s in a b; do
    ns=NS_H${s^^} ifc=IF_${s^^} dir=$TMP/wg-$s
    blk=$(readme_block up)
    [[ $blk == *wg-relay* ]] || { wg_fail "the up block does not name wg-relay"; return; }
    WG_IFS+=("${!ifc}")
    if ! in_ns "${!ns}" bash -e -c "${blk//wg-relay/$dir/${!ifc}.conf}" >"$TMP/wg-up-$s.log" 2>&1; then
      wg_fail "site ${s^^}: wg-quick up failed: $(grep -v '^\[#\]' "$TMP/wg-up-$s.log" | tail -3 | tr '\n' ' ')"; return
    fi
  done
  WG_IMPL="kernel WireGuard"
  [ -S "$WG_RUN/$IF_A.sock" ] && WG_IMPL="wireguard-go $(dpkg-query -W -f='${Version}' wireguard-go 2>/dev/null)"
  ADDR_B=$(conf_value "$TMP/wg-a/$IF_A.conf" AllowedIPs) ADDR_B=${ADDR_B%/*}
  LISTEN_B=$(conf_value "$TMP/wg-b/$IF_B.conf" ListenPort)
  EP_A=$(conf_value "$TMP/wg-a/$IF_A.conf" Endpoint) EP_B=$(conf_value "$TMP/wg-b/$IF_B.conf" Endpoint)
  PUB_B=$(cat "$TMP/wg-b/public.key")
  say "wireguard: $WG_IMPL, $IF_A on host A and $IF_B on host B, bridges admitted; pinging $ADDR_B from A"

  # The handshake with only host A sending: B's interface has sent nothing so far (no traffic,
  # no PersistentKeepalive), so its bridge has never heard from it.
  local tx_b t0 t1 hs_a hs_b
  tx_b=$(in_ns "$NS_HB" wg show "$IF_B" transfer | awk '{ print $3 }')
  t0=$(now)
  if ! wait_for 15 ping_once "$NS_HA" "$ADDR_B"; then
    wg_fail "no reply through the tunnel within 15 s of host A's first ping (B had sent $tx_b bytes);" \
      "bridge B: $(tail -2 "$TMP/bridge-b.log" | tr '\n' ' ')"; return
  fi
  t1=$(now)
  hs_a=$(in_ns "$NS_HA" wg show "$IF_A" latest-handshakes | awk '{ print $2 }')
  hs_b=$(in_ns "$NS_HB" wg show "$IF_B" latest-handshakes | awk '{ print $2 }')
  if [ "$tx_b" != 0 ] || [ "${hs_a:-0}" = 0 ] || [ "${hs_b:-0}" = 0 ]; then
    wg_fail "handshake: B had sent $tx_b bytes before A's ping (want 0); latest handshakes A $hs_a, B $hs_b"; return
  fi
  WG_LINES+=("handshake          PASS: host A alone sending (host B had sent 0 bytes), first reply after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s")

  # Relayed and direct paths. Direct: router B forwards its public ListenPort to host B, and
  # host A's peer endpoint is router B; host B's WireGuard follows where A's packets come from.
  must in_ns "$NS_RB" iptables -t nat -A PREROUTING -i eth0 -p udp --dport "$LISTEN_B" \
    -j DNAT --to-destination "10.2.0.2:$LISTEN_B"
  b_hears_via() {  # ENDPOINT_PREFIX: one ping, then B's peer endpoint starts with it
    ping_once "$NS_HA" "$ADDR_B"
    [[ $(in_ns "$NS_HB" wg show "$IF_B" endpoints | awk '{ print $2 }') == "$1"* ]]
  }
  use_path() {  # relay|direct
    if [ "$1" = relay ]; then
      in_ns "$NS_HA" wg set "$IF_A" peer "$PUB_B" endpoint "$EP_A" && wait_for 5 b_hears_via "$EP_B"
    else
      in_ns "$NS_HA" wg set "$IF_A" peer "$PUB_B" endpoint "198.51.100.2:$LISTEN_B" &&
        wait_for 5 b_hears_via 198.51.100.1:
    fi
  }
  local mode med got
  declare -gA WG_PING
  for mode in relay direct; do
    use_path $mode || { wg_fail "the tunnel did not move to the $mode path"; return; }
    read -r med got < <(ping_stats "$NS_HA" "$ADDR_B")
    WG_PING[$mode]="$med ms ($got/$PING_COUNT replies)"
    [ "$got" -gt 0 ] || { wg_fail "ping through the tunnel, $mode: no reply"; return; }
  done
  WG_LINES+=("ping RTT median    relayed ${WG_PING[relay]}, direct ${WG_PING[direct]}; $PING_COUNT pings 20 ms apart")

  # TCP: iperf3 through the tunnel, relayed and direct runs alternating (ABBA), with the CPU
  # time of the relay and the two bridges during each relayed run.
  in_ns "$NS_HB" iperf3 -s -B "$ADDR_B" -p 5201 >"$TMP/iperf3-s.log" 2>&1 &
  wait_for 5 tcp_listening "$NS_HB" "$ADDR_B:5201" || { wg_fail "iperf3 -s did not listen on $ADDR_B:5201"; return; }
  local r i order mb mbit c0 c1 ra0 ra1 rb0 rb1 d0 d1 perf_pid
  local -a rates_relay=() rates_direct=()
  local relay_ticks=0 bridge_a_ticks=0 bridge_b_ticks=0 relay_mb=0 relay_dgrams=0 frags0 frags1 line
  # The whole machine's busy time (every CPU, /proc/stat: user, nice, system, irq, softirq) over
  # the relayed runs, less what the machine was busy with before them for as long (others'
  # work on a shared machine): what carrying the tunnel costs in all, the kernel's part included.
  machine_busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
  local idle0 idle1 idle_t0 idle_t1 m0 m1 t0 t1 machine_ticks=0 relay_seconds=0 idle_rate
  idle0=$(machine_busy) idle_t0=$EPOCHREALTIME
  sleep "$TCP_SECONDS"
  idle1=$(machine_busy) idle_t1=$EPOCHREALTIME
  idle_rate=$(awk -v a="$idle0" -v b="$idle1" -v s="$idle_t0" -v e="$idle_t1" 'BEGIN { print (b - a) / (e - s) }')
  # MTU = 1440 must keep every datagram on the way whole: IP fragments made by any host of the
  # path (the hosts, the relay, the routers) during the TCP runs fail the step.
  frag_total() { local n t=0; for n in "$NS_HA" "$NS_HB" "$NS_RELAY" "$NS_RA" "$NS_RB"; do
    t=$((t + $(snmp_counter "$n" Ip FragCreates))); done; echo $t; }
  frags0=$(frag_total)
  for ((r = 1; r <= TCP_ROUNDS; r++)); do
    order="relay direct"; [ $((r % 2)) = 0 ] && order="direct relay"
    for mode in $order; do
      use_path $mode || { wg_fail "the tunnel did not move to the $mode path"; return; }
      c0=$(cpu_ticks "$RELAY_PID") ra0=$(cpu_ticks "$BRIDGE_A") rb0=$(cpu_ticks "$BRIDGE_B")
      d0=$(snmp_counter "$NS_RELAY" Udp InDatagrams)
      m0=$(machine_busy) t0=$EPOCHREALTIME
      perf_pid=
      if [ -n "$PERF_DIR" ] && [ $mode = relay ] && [ "$r" = 1 ] && command -v perf >/dev/null; then
        mkdir -p "$PERF_DIR"
        perf record -a -g -e cpu-clock -o "$PERF_DIR/relay-tunnel.perf.data" -- sleep "$TCP_SECONDS" \
          >"$PERF_DIR/perf-record.log" 2>&1 &
        perf_pid=$!; HOST_PIDS+=("$perf_pid")
      fi
      in_ns "$NS_HA" timeout $((TCP_SECONDS + 15)) iperf3 -c "$ADDR_B" -p 5201 -t "$TCP_SECONDS" -f m \
        >"$TMP/iperf3-$mode-$r.log" 2>&1
      c1=$(cpu_ticks "$RELAY_PID") ra1=$(cpu_ticks "$BRIDGE_A") rb1=$(cpu_ticks "$BRIDGE_B")
      d1=$(snmp_counter "$NS_RELAY" Udp InDatagrams)
      m1=$(machine_busy) t1=$EPOCHREALTIME
      [ -n "$perf_pid" ] && wait "$perf_pid"
      read -r mb mbit < <(awk '/receiver/ { for (i = 2; i <= NF; i++) {
          if ($i == "MBytes") b = $(i - 1); if ($i == "Mbits/sec") m = $(i - 1) } }
        END { print b + 0, m + 0 }' "$TMP/iperf3-$mode-$r.log")
      if ! awk -v m="$mbit" 'BEGIN { exit !(m > 0) }'; then
        wg_fail "iperf3 $mode run $r carried nothing: $(tail -2 "$TMP/iperf3-$mode-$r.log" | tr '\n' ' ')"; return
      fi
      say "wireguard: TCP $mode run $r: $mbit Mbit/s"
      if [ $mode = relay ]; then
        rates_relay+=("$mbit")
        relay_ticks=$((relay_ticks + c1 - c0)) bridge_a_ticks=$((bridge_a_ticks + ra1 - ra0))
        bridge_b_ticks=$((bridge_b_ticks + rb1 - rb0)) relay_dgrams=$((relay_dgrams + d1 - d0))
        relay_mb=$(awk -v a="$relay_mb" -v b="$mb" 'BEGIN { print a + b * 1.048576 }')
        machine_ticks=$((machine_ticks + m1 - m0))
        relay_seconds=$(awk -v a="$relay_seconds" -v s="$t0" -v e="$t1" 'BEGIN { print a + e - s }')
      else
        rates_direct+=("$mbit")
      fi
    done
  done
  frags1=$(frag_total)
  if [ "$frags1" != "$frags0" ]; then
    wg_fail "MTU: $((frags1 - frags0)) IP fragments were made on the way during the TCP runs"; return
  fi
  local med_r med_d
  med_r=$(printf '%s\n' "${rates_relay[@]}" | median) med_d=$(printf '%s\n' "${rates_direct[@]}" | median)
  WG_RATIO=$(awk -v a="$med_r" -v b="$med_d" 'BEGIN { printf "%.2f", a / b }')
  WG_LINES+=("TCP, iperf3        relayed/direct $WG_RATIO: relayed $med_r Mbit/s (runs: ${rates_relay[*]}), direct $med_d Mbit/s (runs: ${rates_direct[*]}); medians of $TCP_ROUNDS alternating runs of $TCP_SECONDS s each; no IP fragment on the way")
  per_mb() { awk -v t="$1" -v hz="$CLK_TCK" -v mb="$relay_mb" 'BEGIN { printf "%.1f", t * 1000 / hz / mb }'; }
  WG_RELAY_MS_MB=$(per_mb $relay_ticks)
  WG_LINES+=("CPU per MB carried relay-server $WG_RELAY_MS_MB ms, bridge A $(per_mb $bridge_a_ticks) ms, bridge B $(per_mb $bridge_b_ticks) ms (relayed runs, $(printf '%.0f' "$relay_mb") MB of TCP payload; the relay: $(awk -v m="$WG_RELAY_MS_MB" 'BEGIN { printf "%.2f", m * 125 / 1000 }') CPU-seconds per second per Gbit/s)")
  WG_MACHINE_MS_MB=$(awk -v t="$machine_ticks" -v r="$idle_rate" -v s="$relay_seconds" -v hz="$CLK_TCK" -v mb="$relay_mb" \
    'BEGIN { printf "%.1f", (t - r * s) * 1000 / hz / mb }')
  WG_LINES+=("whole machine      $WG_MACHINE_MS_MB ms of CPU per MB carried (every CPU, /proc/stat, over the relayed runs, less the machine's own rate in a $TCP_SECONDS s window before them: $(awk -v r="$idle_rate" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", r / hz }') CPUs busy; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))")
  WG_LINES+=("                   the relay: $relay_dgrams datagrams both ways, $(awk -v t=$relay_ticks -v hz="$CLK_TCK" -v d=$relay_dgrams 'BEGIN { printf "%.1f", d ? t * 1e6 / hz / d : 0 }') µs of CPU per datagram, $(awk -v d=$relay_dgrams -v mb="$relay_mb" 'BEGIN { printf "%.0f", d / mb }') datagrams per MB")
  if [ -n "$PERF_DIR" ] && [ -s "$PERF_DIR/relay-tunnel.perf.data" ]; then
    WG_LINES+=("perf               $PERF_DIR/relay-tunnel.perf.data (first relayed run, whole system); relay-server's samples:")
    while IFS= read -r line; do WG_LINES+=("  $line"); done < <(
      perf script -i "$PERF_DIR/relay-tunnel.perf.data" -F comm,tid,ip,sym 2>/dev/null |
        python3 "$(dirname "$0")/perf_stages.py" relay-server)
  fi

  # A rebinding of node A while the tunnel carries a ping, relayed: router A maps to yet another
  # port range and forgets its mappings.
  use_path relay || { wg_fail "the tunnel did not move back to the relay"; return; }
  in_ns "$NS_HA" ping -D -n -i 0.05 -W 1 -w $((${RECOVER_BOUND%.*} + 20)) "$ADDR_B" >"$TMP/wg-rebind-ping" 2>&1 &
  local ping_pid=$! t_rebind t_back
  wait_for 5 grep -q 'time=' "$TMP/wg-rebind-ping" || { wg_fail "no ping through the tunnel before the rebinding"; return; }
  must in_ns "$NS_RA" iptables -t nat -R POSTROUTING 1 -o eth0 -p udp -j SNAT --to-source 198.51.100.1:40000-40999
  must in_ns "$NS_RA" conntrack -F 2>/dev/null
  t_rebind=$(now)
  wait_for "${RECOVER_BOUND%.*}" eval '[ -n "$(reply_after "$TMP/wg-rebind-ping" "$t_rebind")" ]'
  t_back=$(reply_after "$TMP/wg-rebind-ping" "$t_rebind")
  kill "$ping_pid" 2>/dev/null; wait "$ping_pid" 2>/dev/null
  if [ -z "$t_back" ]; then
    wg_fail "rebinding: the tunnel did not carry a ping again within $RECOVER_BOUND s"; return
  fi
  WG_REBIND_S=$(awk -v a="$t_rebind" -v b="$t_back" 'BEGIN { printf "%.2f", b - a }')
  if awk -v r="$WG_REBIND_S" -v b="$RECOVER_BOUND" 'BEGIN { exit !(r <= b) }'; then
    WG_LINES+=("rebinding node A   PASS: the tunnel carries a ping again $WG_REBIND_S s after router A's new mapping (bound $RECOVER_BOUND s)")
  else
    wg_fail "rebinding: the tunnel carries a ping again only after $WG_REBIND_S s, beyond the bound of $RECOVER_BOUND s"
  fi
}

if [ ! -c /dev/net/tun ] || ! (exec 3<>/dev/net/tun) 2>/dev/null; then
  WG_SKIP="no usable TUN device (/dev/net/tun), which the userspace WireGuard needs"
  say "wireguard: SKIPPED: $WG_SKIP"
else
  wireguard_step
fi

# ---- summary ---------------------------------------------------------------------------------
{
  echo
  [ -n "${NAT_RELAY_PRELOAD:-}" ] && echo "relay-server ran with LD_PRELOAD=$NAT_RELAY_PRELOAD"
  echo "NAT lab summary (relay-client: --reauth $([ $HAVE_REAUTH = 1 ] && echo yes || echo no), --deliver $([ $HAVE_DELIVER = 1 ] && echo yes || echo no); $KEEPALIVE_NOTE)"
  echo "  text both ways     $TEXT_RESULT"
  echo "  bulk A->B, iperf -u, $DGRAM-byte datagrams, $BULK_SECONDS s per run (loss = 1 - received/sent;" \
    "load average before the runs: $LOAD_BULK):"
  printf '    %-10s %-26s %-26s %-16s %s\n' "rate" "through the relay" "routed ceiling (no relay)" \
    "relay ms per MB" "relayed run: receive-buffer drops"
  for rate in $RATES; do
    read -r s2 r2 <<<"${BULK[relay-$rate]}"
    read -r s r <<<"${BULK[routed-$rate]}"
    printf '    %-10s %-26s %-26s %-16s %s\n' "$rate Mbit/s" "$(loss_pct "$s2" "$r2") % ($r2/$s2)" \
      "$(loss_pct "$s" "$r") % ($r/$s)" "${BULK_CPU[$rate]}" "${DROPS[$rate]}"
  done
  echo "  rebinding node A   lab timers: $REBIND_RESULT"
  echo "                     default timers: $REBIND_DEF_A"
  echo "  rebinding node B   default timers: $REBIND_DEF_B"
  echo "  relay restart      lab timers: $RESTART_RESULT"
  echo "                     default timers: $RESTART_DEF"
  echo "  relay log lines    $LOG_PER_HOUR per pair per hour at the default intervals"
  echo "                     (auth request every ${DEF_AUTH:-?} s$([ $HAVE_REAUTH = 1 ] && echo ", keepalive every ${DEF_KEEPALIVE:-?} s"));"
  echo "                     $LOG_FORMULA"
  if [ -n "$WG_SKIP" ]; then
    echo "  WireGuard          SKIPPED: $WG_SKIP"
  else
    echo "  WireGuard through the relay, README.md's recipe (${WG_IMPL:-not brought up}):"
    for line in "${WG_LINES[@]}"; do echo "    $line"; done
  fi
  echo "  lab duration       $SECONDS s"
} >&2
if [ ${#FAILURES[@]} -gt 0 ]; then
  echo "NAT lab FAILED: ${FAILURES[*]}" >&2
  for c in client-a client-b bridge-a bridge-b; do
    [ -e "$TMP/$c.log" ] || continue
    echo "--- $c (last lines)" >&2; tail -5 "$TMP/$c.log" >&2
  done
  exit 1
fi
if [ -n "$WG_SKIP" ]; then
  skip "NAT lab: the WireGuard step: $WG_SKIP (every other step passed)"
fi
echo "NAT lab passed" >&2
exit 0
