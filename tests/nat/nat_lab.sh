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
# Prints a summary; exits 0 when the text arrived intact, bulk data passed the relay at every
# rate and the pair recovered from the rebinding; 1 otherwise. Where the lab cannot run (not
# root, no network namespaces) it prints a line starting with "SKIPPED:" and exits 77, so that
# a skip is never taken for a pass.
#
# Why iperf 2 and not iperf3: iperf3 needs a TCP control connection between its client and
# server, and the only path between host A and host B is the relay, which carries UDP alone.
# `iperf -u` needs no control connection: the client sends numbered datagrams, the server counts
# them. Its closing datagrams (negative sequence numbers, so first byte 0xFF) cannot travel as
# relay data, so the client runs with --no-udp-fin, the server with a time limit (-t), and loss
# is (datagrams the client sent - datagrams the server received) / datagrams sent.
#
# Receive-only programs (the iperf server; the text and probe programs before they send): a
# bridge that has --deliver is told the fixed address 127.0.0.1:$RECV_PORT; without it the
# bridge delivers to the last program that sent to it, so a one-byte primer is sent to the
# bridge from 127.0.0.1:$RECV_PORT first.
#
# Usage: tests/nat/nat_lab.sh [BUILD_DIR]      (as root; `make test-nat` builds and runs it)
# Environment: NAT_RATES ("100 300 500", Mbit/s), NAT_BULK_SECONDS (4), NAT_LOG_WINDOW (15 s),
# NAT_AUTH_INTERVAL (3 s, the auth-request interval in the lab), NAT_KEEPALIVE (1 s, the
# zero-length keepalive interval when the client has --reauth), NAT_RECOVER_BOUND (seconds).
set -uo pipefail
export LC_ALL=C   # EPOCHREALTIME and awk with a decimal point

BUILD=${1:-build}
RATES=${NAT_RATES:-100 300 500}
BULK_SECONDS=${NAT_BULK_SECONDS:-4}
LOG_WINDOW=${NAT_LOG_WINDOW:-15}
AUTH_LAB=${NAT_AUTH_INTERVAL:-3}
KEEPALIVE_LAB=${NAT_KEEPALIVE:-1}
DGRAM=1472         # the largest UDP payload that crosses a 1500-byte IPv4 path unfragmented
BRIDGE_PORT=7000   # each host's bridge, 127.0.0.1:7000 in its own namespace
RECV_PORT=6000     # each host's receiving program, 127.0.0.1:6000 in its own namespace
RELAY_IP=198.51.100.10
RELAY_PORT=9000

say() { printf 'nat-lab: %s\n' "$*" >&2; }
now() { printf '%s\n' "$EPOCHREALTIME"; }

if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: NAT lab: needs root (network namespaces, veth pairs and iptables rules)"
  exit 77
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

cleanup() {
  local ns pid left i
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
  # Deleting a namespace removes its veth ends, the bridge, its iptables rules and its
  # conntrack table with it.
  for ns in "${CREATED[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for ns in "$NS_PUB" "$NS_RELAY" "$NS_RA" "$NS_RB" "$NS_HA" "$NS_HB"; do
  if ! ip netns add "$ns" 2>"$TMP/netns.err"; then
    echo "SKIPPED: NAT lab: cannot create network namespaces ($(head -1 "$TMP/netns.err"));" \
      "needs CAP_NET_ADMIN"
    exit 77
  fi
  CREATED+=("$ns")
  if ! ip -n "$ns" link set lo up 2>"$TMP/netns.err"; then
    echo "SKIPPED: NAT lab: cannot configure a network namespace ($(head -1 "$TMP/netns.err"));" \
      "needs CAP_NET_ADMIN"
    exit 77
  fi
done

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Fails the whole run on a set-up step that does not work.
must() { "$@" || { say "FAILED: set-up step failed: $*"; exit 1; }; }

# A veth pair whose ends are created directly inside the two namespaces.
veth() { must ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"; }

if ! ip -n "$NS_PUB" link add br0 type bridge 2>"$TMP/netns.err"; then
  echo "SKIPPED: NAT lab: cannot create a bridge in a namespace ($(head -1 "$TMP/netns.err"))"
  exit 77
fi
must ip -n "$NS_PUB" link set br0 up
for end in relay:$NS_RELAY ra:$NS_RA rb:$NS_RB; do
  veth "${end#*:}" eth0 "$NS_PUB" "p-${end%%:*}"
  must ip -n "$NS_PUB" link set "p-${end%%:*}" master br0 up
done
must ip -n "$NS_RELAY" addr add $RELAY_IP/24 dev eth0
must ip -n "$NS_RELAY" link set eth0 up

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
printf '{"services": [{"port": %d, "ip": "%s", "key": "%s"}]}\n' $RELAY_PORT $RELAY_IP "$KEY" \
  >"$TMP/relay_conf.json"
ip netns exec "$NS_RELAY" "$SERVER_BIN" "$TMP/relay_conf.json" >"$TMP/relay.out" 2>"$TMP/relay.log" &
wait_for 5 udp_bound "$NS_RELAY" "$RELAY_IP:$RELAY_PORT" ||
  { say "FAILED: relay-server did not bind $RELAY_IP:$RELAY_PORT"; cat "$TMP/relay.log" >&2; exit 1; }

start_client() {  # NS ID LOG
  RELAY_KEY=$KEY ip netns exec "$1" "$CLIENT_BIN" --server "$RELAY_IP:$RELAY_PORT" --id "$2" --room lab \
    --bridge $BRIDGE_PORT "${CLIENT_TIMING[@]}" "${DELIVER[@]}" >"$3" 2>&1 &
}
start_client "$NS_HA" node-a "$TMP/client-a.log"; CLIENT_A=$!
start_client "$NS_HB" node-b "$TMP/client-b.log"; CLIENT_B=$!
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
  TEXT_RESULT="FAIL: sent $TEXT_LEN bytes each way; received A->B $TEXT_AB, B->A $TEXT_BA, not identical"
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
# The namespace's count of datagrams dropped because a socket's receive buffer was full.
rcvbuf_errors() {
  ip netns exec "$1" awk '$1 == "Udp:" { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 }
    else print $col["RcvbufErrors"] }' /proc/net/snmp
}
loss_pct() { awk -v s="$1" -v r="$2" 'BEGIN { if (s <= 0) print "n/a"; else printf "%.2f", 100 * (s - r) / s }'; }

declare -A BULK DROPS
LOAD_BULK=$(cut -d' ' -f1-3 /proc/loadavg)   # the machine is shared: read the figures with it
for rate in $RATES; do
  read -r s r < <(iperf_run "$NS_RELAY" $RELAY_IP "$RELAY_IP:$RECV_PORT" "$rate" "routed-$rate")
  BULK[routed-$rate]="$s $r"
  prime "$NS_HB" "$TMP/client-b.log"
  d0=("$(rcvbuf_errors "$NS_HA")" "$(rcvbuf_errors "$NS_RELAY")" "$(rcvbuf_errors "$NS_HB")")
  read -r s2 r2 < <(iperf_run "$NS_HB" 127.0.0.1 "127.0.0.1:$BRIDGE_PORT" "$rate" "relay-$rate")
  BULK[relay-$rate]="$s2 $r2"
  DROPS[$rate]="host A $(($(rcvbuf_errors "$NS_HA") - d0[0])), relay $(($(rcvbuf_errors "$NS_RELAY") - d0[1])), host B $(($(rcvbuf_errors "$NS_HB") - d0[2]))"
  say "bulk ${rate} Mbit/s: relayed sent $s2 received $r2 (loss $(loss_pct "$s2" "$r2") %);" \
    "routed sent $s received $r (loss $(loss_pct "$s" "$r") %); receive-buffer drops: ${DROPS[$rate]}"
  if [ "${r2:-0}" -le 0 ]; then FAILURES+=("bulk ${rate}M: nothing passed the relay"); fi
done

# ---- 4. rebinding of node A while the pair relays --------------------------------------------
# Probes: each host sends a numbered, time-stamped line every 50 ms to its bridge from its
# receiving port, and writes each line that arrives with its arrival time.
probe() {  # NS NAME OUT
  ip netns exec "$1" bash -c 'for ((i = 1; i <= 2400; i++)); do printf "%s %d %s\n" "$1" $i "$EPOCHREALTIME"; sleep 0.05; done' \
    _ "$2" |
    ip netns exec "$1" socat -b 1400 -t 1 - "UDP:127.0.0.1:$BRIDGE_PORT,bind=127.0.0.1:$RECV_PORT" \
      2>>"$TMP/probe-socat.log" |
    ip netns exec "$1" bash -c 'while read -r who n sent; do printf "%s %s %s %s\n" "$EPOCHREALTIME" "$who" "$n" "$sent"; done' \
      >"$3" &
}
probe "$NS_HA" A "$TMP/probe-a"; PROBE_A=$!
probe "$NS_HB" B "$TMP/probe-b"; PROBE_B=$!
# First arrival of a line sent after time T in FILE, or nothing.
first_after() { awk -v t="$2" '$4 > t { print $1; exit }' "$1" 2>/dev/null; }
flowing() { [ -n "$(first_after "$TMP/probe-a" "$1")" ] && [ -n "$(first_after "$TMP/probe-b" "$1")" ]; }
T_PROBE=$(now)
if ! wait_for 10 flowing "$T_PROBE"; then
  REBIND_RESULT="FAIL: the probes did not flow both ways before the rebinding"
  FAILURES+=("rebinding")
else
  OLD_MAP=$(in_ns "$NS_RA" conntrack -L -p udp -s 10.1.0.2 2>/dev/null | grep -oE 'dport=[0-9]+' | tail -1)
  must in_ns "$NS_RA" iptables -t nat -R POSTROUTING 1 -o eth0 -p udp -j SNAT --to-source 198.51.100.1:30000-30999
  must in_ns "$NS_RA" conntrack -F 2>/dev/null
  T_REBIND=$(now)
  say "rebinding node A: router A now maps to ports 30000-30999 (was 20000-20999, $OLD_MAP), conntrack flushed"
  recovered_or_dead() { flowing "$T_REBIND" || ! pid_alive "$CLIENT_A" || ! pid_alive "$CLIENT_B"; }
  wait_for "${RECOVER_BOUND%.*}" recovered_or_dead
  T_SEEN=$(now)
  if flowing "$T_REBIND"; then
    AB=$(first_after "$TMP/probe-b" "$T_REBIND") BA=$(first_after "$TMP/probe-a" "$T_REBIND")
    RECOVER_S=$(awk -v a="$AB" -v b="$BA" -v t="$T_REBIND" 'BEGIN { m = a > b ? a : b; printf "%.2f", m - t }')
    NEW_MAP=$(in_ns "$NS_RA" conntrack -L -p udp -s 10.1.0.2 2>/dev/null | grep -oE 'dport=[0-9]+' | tail -1)
    if awk -v r="$RECOVER_S" -v b="$RECOVER_BOUND" 'BEGIN { exit !(r <= b) }'; then
      REBIND_RESULT="PASS: data flows again both ways after $RECOVER_S s (bound $RECOVER_BOUND s; auth interval $AUTH_LAB s; router A now $NEW_MAP), no restart"
    else
      REBIND_RESULT="FAIL: data flows again only after $RECOVER_S s, beyond the bound of $RECOVER_BOUND s"
      FAILURES+=("rebinding")
    fi
  else
    why="data did not flow again within $RECOVER_BOUND s"
    for c in A B; do
      pidvar=CLIENT_$c
      if ! pid_alive "${!pidvar}"; then
        wait "${!pidvar}"; st=$?
        line=$(grep -E 'result [0-9]' "$TMP/client-${c,,}.log" | tail -1)
        after=$(awk -v a="$T_SEEN" -v b="$T_REBIND" 'BEGIN { printf "%.1f", a - b }')
        why="node $c's client exited with status $st within $after s of the rebinding: ${line#relay-client: }"
      fi
    done
    REBIND_RESULT="FAIL: $why"
    FAILURES+=("rebinding")
  fi
fi
kill "$PROBE_A" "$PROBE_B" 2>/dev/null
say "rebinding: $REBIND_RESULT"

# ---- summary ---------------------------------------------------------------------------------
{
  echo
  echo "NAT lab summary (relay-client: --reauth $([ $HAVE_REAUTH = 1 ] && echo yes || echo no), --deliver $([ $HAVE_DELIVER = 1 ] && echo yes || echo no); $KEEPALIVE_NOTE)"
  echo "  text both ways     $TEXT_RESULT"
  echo "  bulk A->B, iperf -u, $DGRAM-byte datagrams, $BULK_SECONDS s per run (loss = 1 - received/sent;" \
    "load average before the runs: $LOAD_BULK):"
  printf '    %-10s %-26s %-26s %s\n' "rate" "through the relay" "routed ceiling (no relay)" \
    "relayed run: receive-buffer drops"
  for rate in $RATES; do
    read -r s2 r2 <<<"${BULK[relay-$rate]}"
    read -r s r <<<"${BULK[routed-$rate]}"
    printf '    %-10s %-26s %-26s %s\n' "$rate Mbit/s" "$(loss_pct "$s2" "$r2") % ($r2/$s2)" \
      "$(loss_pct "$s" "$r") % ($r/$s)" "${DROPS[$rate]}"
  done
  echo "  rebinding node A   $REBIND_RESULT"
  echo "  relay log lines    $LOG_PER_HOUR per pair per hour at the default intervals"
  echo "                     (auth request every ${DEF_AUTH:-?} s$([ $HAVE_REAUTH = 1 ] && echo ", keepalive every ${DEF_KEEPALIVE:-?} s"));"
  echo "                     $LOG_FORMULA"
} >&2
if [ ${#FAILURES[@]} -gt 0 ]; then
  echo "NAT lab FAILED: ${FAILURES[*]}" >&2
  for c in a b; do echo "--- node $c (last lines)" >&2; tail -5 "$TMP/client-$c.log" >&2; done
  exit 1
fi
echo "NAT lab passed" >&2
exit 0
