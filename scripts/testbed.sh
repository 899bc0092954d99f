#!/usr/bin/env bash
# A test bed of real hosts on a real (virtual) network: a Linux bridge with
# IGMP snooping, one sender host and N receiver hosts, each a network
# namespace joined to the bridge by a veth pair, with real per-receiver loss
# made by nftables. The sender and receivers are the project's own tools
# (jalt-send, jalt-recv --check) running as separate processes.
#
# usage: scripts/testbed.sh [--receivers N] [--messages M] [--size BYTES]
#          [--type ur|lr] [--k K --m M] [--loss-max PCT] [--rate BYTES_PER_S]
#          [--routed] [--seed S] [--ttl T] [--bound SE] [--bin DIR]
#
#   --receivers N   receiver hosts (default 8, at most 200; 100 with --routed)
#   --messages M    synthetic messages sent (default 5000)
#   --size BYTES    bytes per message (default 1000)
#   --type ur|lr    socket type (default lr); --k, --m: block sizes (4 and 3)
#   --loss-max PCT  receiver i of 0..N-1 drops PCT * i / (N - 1) percent of the
#                   group's datagrams arriving at it (default 0)
#   --rate B        pace the sender to B bytes of messages per second
#                   (default 2000000; 0 sends unpaced)
#   --routed        receivers on a second bridge behind a router namespace
#                   that forwards the group with smcroute (static routes)
#   --ttl T         multicast time-to-live of the sender (default 1, or 2
#                   with --routed)
#   --seed S        picks the group and port (the kernel's random drops
#                   cannot be seeded)
#   --bound SE      a receiver is "within" when its delivered count is no
#                   less likely than a deviation of SE standard errors
#                   (default 3)
#   --bin DIR       where jalt-send and jalt-recv are (default build/tools)
#   TESTBED_DEBUG=1 (environment): the link and socket counters of the
#                   sender and of r0, and r0's statistics, on standard error
#
# Everything lives in a network and a mount namespace of the script's own: it
# re-executes itself inside them, refuses to run anywhere else, and never
# touches the machine's interfaces. A trap tears the bed down on every exit,
# Ctrl-C included; leaving the namespaces frees whatever is left.
#
# Output: one line per receiver (host, loss set, sent, delivered whole,
# repaired packets, lost, corrupted, delivered fraction, binomial expectation,
# within yes/no, receive rate), then exactly one line
#   testbed: N receivers, W within B s.e., C corrupted, D duplicated
# Exit 0 only when W = N and C = D = 0.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SELF="$ROOT/scripts/testbed.sh"

die() { echo "testbed: $*" >&2; exit 2; }

N=8 M=5000 SIZE=1000 TYPE=lr K=4 FEC=3 LOSS_MAX=0 RATE=2000000 ROUTED=0
SEED="" TTL="" BOUND=3 BIN="$ROOT/build/tools"
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --receivers) N=${2:?}; shift 2 ;;
    --messages) M=${2:?}; shift 2 ;;
    --size) SIZE=${2:?}; shift 2 ;;
    --type) TYPE=${2:?}; shift 2 ;;
    --k) K=${2:?}; shift 2 ;;
    --m) FEC=${2:?}; shift 2 ;;
    --loss-max) LOSS_MAX=${2:?}; shift 2 ;;
    --rate) RATE=${2:?}; shift 2 ;;
    --routed) ROUTED=1; shift ;;
    --seed) SEED=${2:?}; shift 2 ;;
    --ttl) TTL=${2:?}; shift 2 ;;
    --bound) BOUND=${2:?}; shift 2 ;;
    --bin) BIN=$(cd "${2:?}" && pwd); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
done
isnum() { [[ "$1" =~ ^[0-9]+$ ]]; }
isdec() { [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; }
isnum "$N" && isnum "$M" && isnum "$SIZE" && isnum "$K" && isnum "$FEC" && isnum "$RATE" ||
  die "--receivers, --messages, --size, --k, --m and --rate take whole numbers"
isdec "$LOSS_MAX" && isdec "$BOUND" || die "--loss-max and --bound take numbers"
[ "$TYPE" = ur ] || [ "$TYPE" = lr ] || die "--type is ur or lr"
MAXN=200; [ "$ROUTED" = 1 ] && MAXN=100
[ "$N" -ge 1 ] && [ "$N" -le "$MAXN" ] || die "--receivers is 1..$MAXN"
[ "$M" -ge 1 ] && [ "$SIZE" -ge 16 ] && [ "$SIZE" -le 65535 ] || die "--messages >= 1, --size 16..65535"
awk -v l="$LOSS_MAX" 'BEGIN { exit !(l <= 100) }' || die "--loss-max is 0..100"
[ -n "$TTL" ] || TTL=$((1 + ROUTED))
isnum "$TTL" && [ "$TTL" -le 255 ] || die "--ttl is 0..255"
[ -n "$SEED" ] || SEED=$(( $(date +%s) % 100000 ))
isnum "$SEED" || die "--seed takes a whole number"
[ -x "$BIN/jalt-send" ] && [ -x "$BIN/jalt-recv" ] || die "no jalt-send/jalt-recv in $BIN (build first)"

# Into namespaces of our own: a fresh network namespace (only lo in it) and a
# private mount namespace whose /run is a tmpfs, so that ip netns, smcroute
# and their files stay inside.
if [ "${JALT_TESTBED_INSIDE:-}" != "$SEED" ]; then
  [ "$(id -u)" -eq 0 ] || die "needs root for its namespaces"
  for t in ip bridge nft unshare; do command -v $t >/dev/null || die "$t missing (scripts/deps.sh)"; done
  exec unshare --net --mount --propagation private -- \
    env JALT_TESTBED_INSIDE="$SEED" bash "$SELF" "${ARGS[@]}"
fi
# Refuse to run in the machine's own network namespace, or in one that
# already has interfaces besides loopback.
if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ] ||
   [ "$(ip -o link show | grep -vc ': lo:')" -ne 0 ]; then
  die "refusing to run outside a network namespace of its own"
fi
mount -t tmpfs -o mode=0755 testbed /run
mkdir -p /run/netns
WORK=$(mktemp -d /run/testbed.XXXXXX)

GROUP="239.$((SEED % 200 + 20)).$(((SEED / 200) % 250 + 1)).$((SEED % 7 + 1))"
PORT=$((20000 + SEED % 20000))
HOSTS=()   # every namespace made, for the teardown
PIDS=()    # every process started in the bed
BRIDGES=()

teardown() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for h in "${HOSTS[@]}"; do ip netns del "$h" 2>/dev/null || true; done
  for b in "${BRIDGES[@]}"; do ip link del "$b" 2>/dev/null || true; done
  rm -rf "$WORK"
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip link set lo up

# A bridge that snoops IGMP and is its subnet's querier: a group reaches a
# port only after the host behind it joined.
# Short query intervals, so that the bridge counts as having a querier (and
# forwards by its membership table rather than flooding) about a second
# after it comes up; the sender waits for that (BRIDGES_UP).
add_bridge() {
  ip link add "$1" type bridge mcast_snooping 1 mcast_query_interval 200 \
    mcast_startup_query_interval 100 mcast_query_response_interval 50
  ip link set "$1" up
  ip link set "$1" type bridge mcast_querier 1
  BRIDGES+=("$1")
  BRIDGES_UP=$(date +%s%N)
}

# add_host NAME BRIDGE ADDR/PLEN: a namespace joined to BRIDGE by a veth pair.
# Its bridge port floods no unregistered multicast, so only memberships the
# bridge has seen bring it group traffic.
add_host() {
  local h=$1 br=$2 addr=$3
  ip netns add "$h"
  HOSTS+=("$h")
  ip link add "v-$h" type veth peer name hnet0 netns "$h"
  ip link set "v-$h" master "$br" up
  bridge link set dev "v-$h" mcast_flood off
  ip -n "$h" link set lo up
  ip -n "$h" addr add "$addr" dev hnet0
  # One frame per datagram, as on a real link: a veth passes a segmentation-
  # offload batch on whole, and the loss rules would then drop whole batches.
  ip -n "$h" link set dev hnet0 gso_max_segs 1
  ip -n "$h" link set hnet0 up
}
mac_of() { ip -n "$1" -o link show dev "${2:-hnet0}" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
# A permanent neighbour entry in host $1 for address $2 of host $3.
static_neigh() { ip -n "$1" neigh replace "$2" lladdr "$(mac_of "$3" "${4:-hnet0}")" dev "${5:-hnet0}" nud permanent; }

SENDER_ADDR=198.51.100.1
add_bridge br0
add_host s0 br0 "$SENDER_ADDR/24"
if [ "$ROUTED" = 1 ]; then
  # Two subnets of 198.51.100.0/24: the sender's (the lower half, on br0) and
  # the receivers' (the upper half, on br1), with a router host between them.
  ip -n s0 addr flush dev hnet0
  ip -n s0 addr add "$SENDER_ADDR/25" dev hnet0
  add_bridge br1
  ip netns add rt
  HOSTS+=(rt)
  ip link add v-rt0 type veth peer name rt0 netns rt
  ip link add v-rt1 type veth peer name rt1 netns rt
  ip link set v-rt0 master br0 up
  ip link set v-rt1 master br1 up
  bridge link set dev v-rt0 mcast_flood off mcast_router 2  # takes every group, as a router port
  ip -n rt link set lo up
  ip -n rt addr add 198.51.100.126/25 dev rt0
  ip -n rt addr add 198.51.100.129/25 dev rt1
  ip -n rt link set rt0 up
  ip -n rt link set rt1 up
  ip netns exec rt sysctl -qw net.ipv4.ip_forward=1
  ip -n s0 route add default via 198.51.100.126
  static_neigh s0 198.51.100.126 rt rt0
  RECV_BRIDGE=br1 RECV_PLEN=25 RECV_BASE=130 GW=198.51.100.129
else
  RECV_BRIDGE=br0 RECV_PLEN=24 RECV_BASE=10 GW=""
fi
ip -n s0 route add 224.0.0.0/4 dev hnet0

# Receivers r0..r(N-1); receiver i drops loss-max * i / (N - 1) percent of
# the group's datagrams, in units of 0.01 %.
LOSS_BP=()
for ((i = 0; i < N; i++)); do
  h=r$i
  add_host "$h" "$RECV_BRIDGE" "198.51.100.$((RECV_BASE + i))/$RECV_PLEN"
  ip -n "$h" route add 224.0.0.0/4 dev hnet0
  if [ -n "$GW" ]; then
    ip -n "$h" route add default via "$GW"
    static_neigh "$h" "$GW" rt rt1
  else
    static_neigh "$h" "$SENDER_ADDR" s0
    static_neigh s0 "198.51.100.$((RECV_BASE + i))" "$h"
  fi
  bp=$(awk -v l="$LOSS_MAX" -v i="$i" -v n="$N" 'BEGIN { printf "%d", (n > 1 ? l * i / (n - 1) : l) * 100 + 0.5 }')
  LOSS_BP+=("$bp")
  ip netns exec "$h" nft -f - <<EOF
table ip testbed {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    udp dport $PORT numgen random mod 10000 < $bp counter drop
    udp dport $PORT counter accept
  }
}
EOF
done
# A host on the receivers' bridge that never joins the group: the snooping
# bridge must keep the group's datagrams from it. It counts what reaches
# its interface.
SPY_ADDR="198.51.100.$((RECV_BASE + N))"
add_host spy "$RECV_BRIDGE" "$SPY_ADDR/$RECV_PLEN"
ip netns exec spy nft -f - <<EOF
table netdev spy {
  chain in {
    type filter hook ingress device "hnet0" priority 0; policy accept;
    udp dport $PORT counter
  }
}
EOF

# The router forwards the group from rt0 to rt1 with smcroute's static
# multicast route. A kernel built without IPv4 multicast routing (no
# /proc/net/ip_mr_vif) cannot do that; there the router forwards the same way
# with nftables: the group's datagrams arriving on rt0 with a TTL above 1 leave
# on rt1 with the TTL one less, the others are dropped.
ROUTER=""
if [ "$ROUTED" = 1 ]; then
  if ip netns exec rt test -e /proc/net/ip_mr_vif && command -v smcrouted >/dev/null; then
    ROUTER=smcroute
    cat >"$WORK/smcroute.conf" <<EOF
phyint rt0 enable
phyint rt1 enable
mgroup from rt0 group $GROUP
mroute from rt0 group $GROUP to rt1
EOF
    ip netns exec rt smcrouted -n -N -f "$WORK/smcroute.conf" -u "$WORK/smcroute.sock" \
      -P "$WORK/smcroute.pid" -l notice >"$WORK/smcroute.log" 2>&1 &
    PIDS+=($!)
  else
    ROUTER=nftables
    {
      echo "table netdev router {"
      echo "  chain forward_group {"
      echo "    type filter hook ingress device \"rt0\" priority 0; policy accept;"
      echo "    ip daddr $GROUP ip ttl 0-1 counter drop"
      for ((t = 2; t < 256; t++)); do
        echo "    ip daddr $GROUP ip ttl $t ip ttl set $((t - 1)) fwd to \"rt1\""
      done
      echo "  }"
      echo "}"
    } >"$WORK/router.nft"
    ip netns exec rt nft -f "$WORK/router.nft"
  fi
fi

SOCK=(--type "$TYPE")
[ "$TYPE" = lr ] && SOCK+=(--k "$K" --m "$FEC")
IDLE=5  # a receiver stops this long after its last message
for ((i = 0; i < N; i++)); do
  ip netns exec "r$i" "$BIN/jalt-recv" "${SOCK[@]}" --bind "198.51.100.$((RECV_BASE + i)):$PORT" \
    --check --discard --count "$M" --timeout "$((IDLE + N / 10))" --rcvbuf 4194304 \
    "$GROUP:$PORT" 2>"$WORK/r$i.err" &
  PIDS+=($!)
done

# The sender starts once the bridge has seen every receiver join (at most 20 s).
members() { bridge mdb show dev "$RECV_BRIDGE" 2>/dev/null | grep -c " grp $GROUP " || true; }
for ((t = 0; t < 200; t++)); do
  [ "$(members)" -ge "$N" ] && break
  sleep 0.1
done
[ "$(members)" -ge "$N" ] || die "only $(members) of $N receivers joined $GROUP"
if [ "$ROUTER" = smcroute ]; then
  for ((t = 0; t < 100; t++)); do
    ip netns exec rt smcroutectl -u "$WORK/smcroute.sock" show routes 2>/dev/null | grep -q "$GROUP" && break
    sleep 0.1
  done
fi

while [ $(( ($(date +%s%N) - BRIDGES_UP) / 1000000 )) -lt 3000 ]; do sleep 0.1; done

SEND=("$BIN/jalt-send" "${SOCK[@]}" --bind "$SENDER_ADDR" --ttl "$TTL" --count "$M" --size "$SIZE" --quiet)
SEND+=(--rate "$RATE")  # 0: unpaced
start=$(date +%s.%N)
# Bounded: a minute beyond the time the messages take at a tenth of the rate.
SEND_LIMIT=$(( 60 + (RATE > 0 ? M * SIZE * 10 / RATE : M / 100) ))
# The sender runs on one CPU: veth hands datagrams on through the backlog of
# the CPU that sent them, so a sending thread that moves between CPUs gets
# consecutive batches delivered out of order, and the receivers discard late
# packets. Loss in the bed is then the nftables loss alone.
PIN=()
if command -v taskset >/dev/null; then
  cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  PIN=(taskset -c "$cpu")
fi
ip netns exec s0 "${PIN[@]}" timeout "$SEND_LIMIT" "${SEND[@]}" "$GROUP:$PORT" 2>"$WORK/send.err" || {
  cat "$WORK/send.err" >&2
  die "the sender failed"
}
end=$(date +%s.%N)

failed=0
for ((i = 0; i < N; i++)); do
  wait "${PIDS[${#PIDS[@]} - N + i]}" || { st=$?; [ "$st" -eq 3 ] || failed=1; }
done
[ "$failed" = 0 ] || { cat "$WORK"/r*.err >&2; die "a receiver failed"; }

field() { sed -n "s/^$2 *= *\([0-9.]*\).*/\1/p" "$1" | head -1; }
ROWS="$WORK/rows"
: >"$ROWS"
for ((i = 0; i < N; i++)); do
  f="$WORK/r$i.err"
  good=$(field "$f" "Messages good"); corrupt=$(field "$f" "Messages corrupted")
  dup=$(field "$f" "Messages duplicated"); rate=$(field "$f" "Receive rate")
  rep=$(field "$f" "Packets repaired")
  overflow=$(ip netns exec "r$i" awk '/^Udp:/ { if (h) { print $6; exit } h = 1 }' /proc/net/snmp)
  echo "r$i ${LOSS_BP[$i]} ${good:-0} ${corrupt:-0} ${dup:-0} ${rep:-0} ${rate:-0} ${overflow:-0}" >>"$ROWS"
done
if [ -n "${TESTBED_DEBUG:-}" ]; then
  { ip -s -s link show dev v-s0; ip -n s0 -s -s link show dev hnet0; ip -s -s link show dev v-r0;
    ip -n r0 -s -s link show dev hnet0; ip netns exec r0 nft list table ip testbed;
    ip netns exec r0 cat /proc/net/snmp | grep -E "^Udp:"; cat "$WORK/r0.err"; } >&2
fi
spy=$(ip netns exec spy nft list table netdev spy | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')

# The expectation: every datagram of the group is dropped at receiver i with
# probability p (independently, by numgen random). A JALT_UR message is one
# datagram (the default MTU holds it), delivered with probability 1 - p; a
# JALT_LR message is one block of k + m datagrams, delivered while at most m
# of them are lost. The last block is decided only by its last datagram (no
# block follows it), so it is delivered with probability
# (1 - p) * P(at most m of the other k + m - 1 lost). Datagrams cannot cross
# a router with TTL 1: then nothing is expected.
#
# "Within B s.e." asks whether the observed count is at least as likely as a
# deviation of B standard errors of a normal variable (two-sided). With a
# variance of 20 or more the count is taken as normal; below that, where the
# normal approximation misleads, the lost count is tested against a Poisson
# law with the same mean.
awk -v M="$M" -v type="$TYPE" -v k="$K" -v m="$FEC" -v B="$BOUND" -v size="$SIZE" \
    -v reach="$([ "$ROUTED" = 1 ] && [ "$TTL" -lt 2 ] && echo 0 || echo 1)" '
function binom_le(n, p, c,   j, t, s) {  # P(Bin(n, p) <= c)
  if (p <= 0) return 1
  if (p >= 1) return c >= n ? 1 : 0
  s = 0
  for (j = 0; j <= c && j <= n; j++) {
    t = exp(lchoose(n, j) + j * log(p) + (n - j) * log(1 - p)); s += t
  }
  return s > 1 ? 1 : s
}
function lfact(n,   j, s) { s = 0; for (j = 2; j <= n; j++) s += log(j); return s }
function lchoose(n, j) { return lfact(n) - lfact(j) - lfact(n - j) }
function qnorm_tail(z,   t, y) {  # P(Z > z), z >= 0 (Abramowitz and Stegun 7.1.26)
  t = 1 / (1 + 0.3275911 * z / sqrt(2))
  y = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))))
  return 0.5 * y * exp(-z * z / 2)
}
function pois_ge(lam, l,   j, s, t) {  # P(Pois(lam) >= l)
  if (l <= 0) return 1
  if (lam <= 0) return 0
  s = 0
  for (j = l; j < l + 400; j++) { t = exp(-lam + j * log(lam) - lfact(j)); s += t; if (t < 1e-18 * s) break }
  return s
}
function pois_le(lam, l,   j, s) {  # P(Pois(lam) <= l)
  if (lam <= 0) return 1
  s = 0
  for (j = 0; j <= l; j++) s += exp(-lam + j * log(lam) - lfact(j))
  return s
}
BEGIN {
  alpha = qnorm_tail(B)  # one-sided
  printf "%-5s %7s %7s %7s %8s %7s %9s %9s %9s %6s %12s\n", "host", "loss%", "sent", "whole",
    "repaired", "lost", "corrupted", "fraction", "expected", "within", "rate B/s"
}
{
  host = $1; p = $2 / 10000; good = $3; corrupt = $4; dup = $5; rep = $6; rate = $7; ovf = $8
  if (!reach) { q = 0; ql = 0 }
  else if (type == "ur") {
    per = int((size + 4075) / 4076); q = (1 - p) ^ per; ql = q
  } else { q = binom_le(k + m, p, m); ql = (1 - p) * binom_le(k + m - 1, p, m) }
  E = (M - 1) * q + ql; V = (M - 1) * q * (1 - q) + ql * (1 - ql)
  lost = M - good - corrupt
  if (V >= 20) ok = (good - E) ^ 2 <= B * B * V
  else {
    lam = M - E  # the expected lost count
    if (lost > lam) ok = pois_ge(lam, lost) >= alpha; else ok = pois_le(lam, lost) >= alpha
    if (lam < 1e-12) ok = (lost == 0)
    if (M - E < 1e-12 && lost == 0) ok = 1
    if (E < 1e-12) ok = (good == 0)
  }
  ok = ok && corrupt == 0 && dup == 0
  printf "%-5s %7.2f %7d %7d %8d %7d %9d %9.5f %9.5f %6s %12.0f\n", host, p * 100, M, good, rep, lost,
    corrupt, good / M, E / M, ok ? "yes" : "no", rate
  if (ovf > 0) notes = notes sprintf("testbed: %s: %d datagrams dropped by a full receive buffer\n", host, ovf)
  n++; w += ok; c += corrupt; d += dup
}
END {
  printf "%s", notes
  printf "testbed: %d receivers, %d within %s s.e., %d corrupted, %d duplicated\n", n, w, B, c, d
  exit !(w == n && c == 0 && d == 0)
}' "$ROWS" >"$WORK/table" && verdict=0 || verdict=1

printf 'testbed: %s, %d messages of %d bytes to %s:%s, %s, ttl %d, loss 0 to %s %%, sent in %.2f s\n' \
  "$( [ "$TYPE" = lr ] && echo "JALT_LR k=$K m=$FEC" || echo JALT_UR)" "$M" "$SIZE" "$GROUP" "$PORT" \
  "$( [ "$ROUTED" = 1 ] && echo "routed by $ROUTER" || echo "one bridge")" "$TTL" "$LOSS_MAX" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
echo "testbed: host spy (never joined) saw ${spy:-0} datagrams of the group"
[ "${spy:-0}" -eq 0 ] || verdict=1
if [ "$verdict" != 0 ] && [ "$ROUTED" = 1 ]; then
  { echo "testbed: router state:"; cat "$WORK/smcroute.log" 2>/dev/null; ip -n rt mroute show 2>/dev/null; ip -n rt -s link show rt0; ip -n rt -s link show rt1; } >&2
fi
sed '$d' "$WORK/table"
tail -n 1 "$WORK/table"
exit "$verdict"
