#!/usr/bin/env bash
# A test bed of real hosts on a real (virtual) network: a Linux bridge with
# IGMP snooping, one sender host and N receiver hosts, each a network
# namespace joined to the bridge by a veth pair, with real per-receiver loss
# made by nftables and, when asked, delay and jitter on each receiver's link
# made by vde_switch and wirefilter. The sender and receivers are the project's own tools
# (jalt-send, jalt-recv --check) running as separate processes.
#
# usage: scripts/testbed.sh [--receivers N] [--messages M] [--size BYTES]
#          [--type ur|lr] [--k K --m M] [--loss-max PCT] [--rate BYTES_PER_S]
#          [--routed] [--seed S] [--ttl T] [--bound SE] [--bin DIR]
#          [--delay MS] [--jitter MS] [--reorder] [--failover MS]
#          [--secure auth|encrypt] [--files COUNT]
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
#   --delay MS      every receiver's link delays each frame MS milliseconds,
#                   both directions (default 0: no delay stage at all)
#   --jitter MS     and by a further uniform -MS..+MS (needs --delay >= MS)
#   --reorder       frames of a link may overtake each other by their
#                   jitter; without it a link keeps its frames in order and
#                   jitter only bunches them
#   --failover MS   a standby sender host s1 sends the same stream alongside
#                   the primary s0, whose sender is killed (SIGKILL) halfway;
#                   the receivers follow a standby after MS ms of silence
#                   (--sender-timeout). A receiver is "within" when the
#                   messages it missed took no longer than MS + 20 ms + the
#                   link's delay and jitter at the sending rate, with 10 ms
#                   more for the two senders' start and pacing; needs
#                   --loss-max 0 and --rate above 0, not --routed
#   --secure MODE   sender and receivers in that secure mode with a fresh
#                   key; r0's link is recorded for the first 1500 datagrams
#                   and the never-joined host replays them, each also forged
#                   (a payload byte changed), from halfway through the
#                   stream: nothing of it may be delivered (no duplicate, no
#                   corruption), and the receivers must have rejected some
#   --files COUNT   file distribution instead: jalt-push --rounds 3 sends a
#                   set of COUNT files (1 to 20 KB) to jalt-pull on every
#                   receiver (at least 4): r1 is killed (SIGKILL) in round 1
#                   and started again, r2 starts after round 1, the last
#                   receiver's folder is a 1 MB tmpfs that fills. Every
#                   other receiver must end with the whole set, byte for
#                   byte; r1 with no temporary file left and nothing written
#                   beside its folder; the last with a clear error, nothing
#                   partial placed, and each file it did place whole. The
#                   closing line counts the receivers that did so as
#                   "within", and files that differ as corrupted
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
SEED="" TTL="" BOUND=3 BIN="$ROOT/build/tools" DELAY=0 JITTER=0 REORDER=0 FAILOVER=0 SECURE="" FILES=0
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
    --delay) DELAY=${2:?}; shift 2 ;;
    --jitter) JITTER=${2:?}; shift 2 ;;
    --reorder) REORDER=1; shift ;;
    --failover) FAILOVER=${2:?}; shift 2 ;;
    --secure) SECURE=${2:?}; shift 2 ;;
    --files) FILES=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
done
isnum() { [[ "$1" =~ ^[0-9]+$ ]]; }
isdec() { [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; }
isnum "$N" && isnum "$M" && isnum "$SIZE" && isnum "$K" && isnum "$FEC" && isnum "$RATE" &&
  isnum "$DELAY" && isnum "$JITTER" ||
  die "--receivers, --messages, --size, --k, --m, --rate, --delay and --jitter take whole numbers"
[ "$JITTER" -le "$DELAY" ] || die "--jitter is at most --delay"
[ "$DELAY" -le 10000 ] || die "--delay is at most 10000 ms"
[ "$REORDER" = 0 ] || [ "$JITTER" -gt 0 ] || die "--reorder needs --jitter"
isnum "$FAILOVER" || die "--failover takes a whole number"
[ -z "$SECURE" ] || [ "$SECURE" = auth ] || [ "$SECURE" = encrypt ] || die "--secure is auth or encrypt"
isnum "$FILES" || die "--files takes a whole number"
if [ "$FILES" -gt 0 ]; then
  [ "$N" -ge 4 ] && [ "$FAILOVER" = 0 ] && [ -z "$SECURE" ] && [ "$ROUTED" = 0 ] && [ "$TYPE" = lr ] ||
    die "--files needs at least 4 receivers, JALT_LR, and no --failover, --secure or --routed"
  [ -x "$BIN/jalt-push" ] && [ -x "$BIN/jalt-pull" ] || die "no jalt-push/jalt-pull in $BIN (build first)"
fi
if [ "$FAILOVER" -gt 0 ]; then
  [ "$ROUTED" = 0 ] && [ "$RATE" -gt 0 ] && awk -v l="$LOSS_MAX" 'BEGIN { exit !(l == 0) }' ||
    die "--failover needs --loss-max 0 and --rate above 0, and no --routed"
fi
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
  for t in ip bridge nft unshare ping; do command -v $t >/dev/null || die "$t missing (scripts/deps.sh)"; done
  if [ "$DELAY" -gt 0 ]; then
    for t in vde_switch wirefilter setsid; do command -v $t >/dev/null || die "$t missing (scripts/deps.sh)"; done
  fi
  if [ -n "$SECURE" ]; then
    for t in tshark python3; do command -v $t >/dev/null || die "$t missing (scripts/deps.sh)"; done
  fi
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
LINKS=()   # tap devices of the delay stages

teardown() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  # The delay stages run detached: each wirefilter's process group, then
  # each switch by its pid file.
  for f in "$WORK"/wf-*.pgid; do [ -s "$f" ] && kill -TERM -- "-$(cat "$f")" 2>/dev/null || true; done
  for f in "$WORK"/vde-*.pid; do [ -s "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null || true; done
  for l in "${LINKS[@]}"; do ip link del "$l" 2>/dev/null || true; done
  [ -z "${SMALL_MNT:-}" ] || umount "$SMALL_MNT" 2>/dev/null || true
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

# delay_link HOST BRIDGE: puts a delay stage into HOST's link. The host's
# veth moves to a bridge of its own with a tap device A; a second tap B takes
# the host's place on BRIDGE; a hub (vde_switch) on A and a wirefilter between
# the hub and B delay every frame DELAY +- JITTER ms, both directions, in
# order unless --reorder. Both run detached with their output to a log; each
# wirefilter reads its commands from a pipe that closes when this script is
# gone, and a watcher ends the switch then, so nothing outlives the bed even
# when the script is killed outright.
WF_DELAY=$DELAY
[ "$JITTER" -gt 0 ] && WF_DELAY="$DELAY+${JITTER}U"
WF_OPTS=()
[ "$REORDER" = 1 ] && WF_OPTS+=(-N)
delay_link() {
  local h=$1 br=$2 dir="$WORK/vde-$1"
  ip link add "d-$h" type bridge mcast_snooping 0
  BRIDGES+=("d-$h")
  ip tuntap add "ta-$h" mode tap
  ip tuntap add "tb-$h" mode tap
  LINKS+=("ta-$h" "tb-$h")
  ip link set "v-$h" nomaster
  ip link set "v-$h" master "d-$h"
  ip link set "ta-$h" master "d-$h" up
  ip link set "d-$h" up
  ip link set "tb-$h" master "$br" up
  bridge link set dev "tb-$h" mcast_flood off
  vde_switch --daemon --hub --tap "ta-$h" --sock "$dir" --pidfile "$WORK/vde-$h.pid" \
    </dev/null >"$WORK/vde-$h.log" 2>&1
  local t
  for ((t = 0; t < 50; t++)); do [ -S "$dir/ctl" ] && [ -s "$WORK/vde-$h.pid" ] && break; sleep 0.1; done
  [ -S "$dir/ctl" ] || die "the hub of $h did not start: $(cat "$WORK/vde-$h.log")"
  local bed=$$
  setsid -f sh -c 'f=$1 b=$2; shift 2; echo $$ >"$f"; while kill -0 "$b" 2>/dev/null; do sleep 1; done | exec "$@"' wf \
    "$WORK/wf-$h.pgid" "$bed" wirefilter -v "$dir:tap://tb-$h" -d "$WF_DELAY" "${WF_OPTS[@]}" \
    </dev/null >"$WORK/wf-$h.log" 2>&1
  setsid -f sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; kill "$(cat "$2")"' watch \
    "$bed" "$WORK/vde-$h.pid" </dev/null >/dev/null 2>&1
}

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
STANDBY_ADDR=198.51.100.2
if [ "$FAILOVER" -gt 0 ]; then
  add_host s1 br0 "$STANDBY_ADDR/24"
  ip -n s1 route add 224.0.0.0/4 dev hnet0
fi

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
    if [ "$FAILOVER" -gt 0 ]; then
      static_neigh "$h" "$STANDBY_ADDR" s1
      static_neigh s1 "198.51.100.$((RECV_BASE + i))" "$h"
    fi
  fi
  bp=$(awk -v l="$LOSS_MAX" -v i="$i" -v n="$N" 'BEGIN { printf "%d", (n > 1 ? l * i / (n - 1) : l) * 100 + 0.5 }')
  LOSS_BP+=("$bp")
  [ "$DELAY" -gt 0 ] && delay_link "$h" "$RECV_BRIDGE"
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

# --- File distribution --------------------------------------------------
files_bed() {
  local set="$WORK/set" base="$WORK/recv" i f
  mkdir -p "$set/docs" "$base"
  for ((i = 0; i < FILES; i++)); do
    f="$set/f$i.bin"
    [ $((i % 5)) = 0 ] && f="$set/docs/d$i.txt"
    head -c $(( (i * 7919 % 20) * 1024 + 1 + i )) /dev/urandom >"$f"
  done
  local total; total=$(du -sb "$set" | cut -f1)
  for ((i = 0; i < N; i++)); do mkdir -p "$base/r$i"; done
  local small=$((N - 1))
  mount -t tmpfs -o size=1m,mode=0755 small "$base/r$small"
  SMALL_MNT="$base/r$small"
  local pull_pids=() pull=("$BIN/jalt-pull" --k "$K" --m "$FEC" --timeout 5 --rcvbuf 4194304)
  start_pull() {  # receiver index, suffix of its log
    ip netns exec "r$1" "${pull[@]}" --bind "198.51.100.$((RECV_BASE + $1)):$PORT" --files "$base/r$1" \
      "$GROUP:$PORT" >"$WORK/pull-r$1$2.out" 2>"$WORK/pull-r$1$2.err" &
    pull_pids[$1]=$!
    PIDS+=($!)
  }
  for ((i = 0; i < N; i++)); do [ "$i" = 2 ] || start_pull "$i" ""; done
  for ((t = 0; t < 200; t++)); do [ "$(members)" -ge $((N - 1)) ] && break; sleep 0.1; done
  [ "$(members)" -ge $((N - 1)) ] || die "only $(members) of $((N - 1)) receivers joined $GROUP"
  while [ $(( ($(date +%s%N) - BRIDGES_UP) / 1000000 )) -lt 3000 ]; do sleep 0.1; done
  local frate=$RATE
  [ "$frate" -gt 0 ] || frate=2000000
  start=$(date +%s.%N)
  ip netns exec s0 "${PIN[@]}" timeout "$((60 + 30 * total / frate))" "$BIN/jalt-push" --rounds 3 \
    --rate "$frate" --k "$K" --m "$FEC" --ttl "$TTL" --bind "$SENDER_ADDR" "$GROUP:$PORT" "$set" \
    >"$WORK/push.out" 2>"$WORK/push.err" &
  local push=$!
  PIDS+=($push)
  # r1 is killed outright a third of the way into round 1, and started again.
  sleep "$(awk -v b="$total" -v r="$frate" 'BEGIN { printf "%.3f", b / r / 3 }')"
  kill -KILL "${pull_pids[1]}" 2>/dev/null || die "r1 ended before it was killed"
  wait "${pull_pids[1]}" 2>/dev/null || true
  local leftovers; leftovers=$(find "$base/r1" -type f | wc -l)
  start_pull 1 ".again"
  # r2 starts once round 2 began.
  for ((t = 0; t < 600; t++)); do grep -q "round 2 of" "$WORK/push.err" && break; sleep 0.05; done
  grep -q "round 2 of" "$WORK/push.err" || die "jalt-push never began round 2: $(cat "$WORK/push.err")"
  start_pull 2 ""
  wait "$push" || { cat "$WORK/push.err" >&2; die "jalt-push failed"; }
  end=$(date +%s.%N)
  local st
  for ((i = 0; i < N; i++)); do wait "${pull_pids[$i]}"; st=$?; echo "$st" >"$WORK/pull-r$i.status"; done

  # The verdict per receiver.
  local within=0 corrupt=0 rows="" outside
  outside=$(find "$base" -mindepth 1 -maxdepth 1 ! -name 'r[0-9]*' | wc -l)
  for ((i = 0; i < N; i++)); do
    local dir="$base/r$i" have=0 bad=0 extra=0 ok=1 note=""
    st=$(cat "$WORK/pull-r$i.status")
    while IFS= read -r -d '' f; do
      local rel=${f#"$dir"/}  # the sender names the files set/...
      if [ -f "$WORK/$rel" ] && [ "${rel%%/*}" = set ]; then
        have=$((have + 1))
        cmp -s "$f" "$WORK/$rel" || bad=$((bad + 1))
      else
        extra=$((extra + 1))  # a temporary or partial file, or a name not in the set
      fi
    done < <(find "$dir" -type f -print0)
    corrupt=$((corrupt + bad))
    [ "$bad" = 0 ] && [ "$extra" = 0 ] || ok=0
    if [ "$i" = "$small" ]; then
      # Fills: a clear error, and what it placed is whole.
      [ "$st" != 0 ] && [ "$have" -lt "$FILES" ] && [ "$have" -gt 0 ] || ok=0
      grep -qiE "space|full|ENOSPC|free" "$WORK/pull-r$i.err" || ok=0
      note="tmpfs of 1 MB: exit $st, \"$(grep -iE -m1 "space|full|ENOSPC|free" "$WORK/pull-r$i.err" | cut -c1-100)\""
    else
      [ "$st" = 0 ] && [ "$have" = "$FILES" ] || ok=0
      [ "$i" = 1 ] && note="killed in round 1 with $leftovers files in its folder, started again"
      [ "$i" = 2 ] && note="started after round 1"
    fi
    within=$((within + ok))
    rows+=$(printf '%-5s %7.2f %6d %6d %6d %6d %5s  %s' "r$i" "$(awk -v b="${LOSS_BP[$i]}" 'BEGIN { print b / 100 }')" \
      "$have" "$bad" "$extra" "$st" "$([ "$ok" = 1 ] && echo yes || echo no)" "$note")$'\n'
  done
  printf 'testbed: jalt-push --rounds 3 of %d files (%d bytes) to %s:%s, loss 0 to %s %%, sent in %.2f s\n' \
    "$FILES" "$total" "$GROUP" "$PORT" "$LOSS_MAX" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  [ "$DELAY" -gt 0 ] && echo "testbed: each receiver's link delays $DELAY ms, jitter +-$JITTER ms, $([ "$REORDER" = 1 ] && echo "frames may overtake each other" || echo "in order")"
  echo "testbed: files written beside the receivers' folders: $outside"
  printf '%-5s %7s %6s %6s %6s %6s %5s  %s\n' host "loss%" files differ extra exit ok note
  printf '%s' "$rows"
  [ "$outside" = 0 ] || within=0
  echo "testbed: $N receivers, $within within $BOUND s.e., $corrupt corrupted, 0 duplicated"
  [ "$within" = "$N" ] && [ "$corrupt" = 0 ]
}
PIN=()
if command -v taskset >/dev/null; then
  cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  PIN=(taskset -c "$cpu")
fi
members() { bridge mdb show dev "$RECV_BRIDGE" 2>/dev/null | grep -c " grp $GROUP " || true; }
if [ "$FILES" -gt 0 ]; then
  files_bed && exit 0
  for f in "$WORK"/pull-r*.err "$WORK/push.err"; do echo "== $f"; tail -n 8 "$f"; done >&2
  exit 1
fi

SOCK=(--type "$TYPE")
[ "$TYPE" = lr ] && SOCK+=(--k "$K" --m "$FEC")
if [ -n "$SECURE" ]; then
  (umask 077; head -c 32 /dev/urandom >"$WORK/key")
  SOCK+=(--secure "$SECURE" --key-file "$WORK/key")
  ip -n spy route add 224.0.0.0/4 dev hnet0
  # The recording: what reaches r0's interface, before its loss rules.
  ip netns exec r0 tshark -q -i hnet0 -f "udp dst port $PORT" -c 1500 -F pcap -w "$WORK/rec.pcap" \
    >"$WORK/tshark.log" 2>&1 &
  PIDS+=($!)
  REC_PID=$!
fi
RECV_PIDS=()
IDLE=5  # a receiver stops this long after its last message
RECV_OPTS=()
[ "$FAILOVER" -gt 0 ] && RECV_OPTS+=(--sender-timeout "$FAILOVER")
for ((i = 0; i < N; i++)); do
  ip netns exec "r$i" "$BIN/jalt-recv" "${SOCK[@]}" "${RECV_OPTS[@]}" --bind "198.51.100.$((RECV_BASE + i)):$PORT" \
    --check --discard --count "$M" --timeout "$((IDLE + N / 10))" --rcvbuf 4194304 \
    "$GROUP:$PORT" 2>"$WORK/r$i.err" &
  PIDS+=($!)
  RECV_PIDS+=($!)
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
# The round trip from the sender to each receiver, measured while the
# stream runs (it grows with the load of the bed and of the machine): a
# ping of each receiver every 0.1 s from the sender's host until the sender
# is done.
RTT_PIDS=()
for ((i = 0; i < N; i++)); do
  ip netns exec s0 ping -n -i 0.1 -w "$SEND_LIMIT" "198.51.100.$((RECV_BASE + i))" >"$WORK/ping-r$i" 2>&1 &
  RTT_PIDS+=($!)
  PIDS+=($!)
done
if [ -n "$SECURE" ]; then
  # Halfway through the stream the never-joined host replays the recording,
  # each datagram also forged, with the sender's own source address.
  ( sleep "$(awk -v m="$M" -v s="$SIZE" -v r="$RATE" 'BEGIN { printf "%.3f", (r > 0 ? m * s / r / 2 : 0.5) }')"
    wait_rec=0
    while kill -0 "$REC_PID" 2>/dev/null && [ $wait_rec -lt 50 ]; do sleep 0.1; wait_rec=$((wait_rec + 1)); done
    kill "$REC_PID" 2>/dev/null || true
    ip netns exec spy python3 "$ROOT/scripts/testbed/replay.py" --forge "$WORK/rec.pcap" "$GROUP" \
      >"$WORK/replay.out" 2>&1 ) &
  REPLAY_PID=$!
  PIDS+=($REPLAY_PID)
fi
if [ "$FAILOVER" -gt 0 ]; then
  # The primary starts, so that every receiver locks onto it, and the standby
  # 50 ms later with the same stream, so it runs that much behind; the
  # primary's process is killed outright halfway through the stream.
  STANDBY=("$BIN/jalt-send" "${SOCK[@]}" --bind "$STANDBY_ADDR" --ttl "$TTL" --count "$M" --size "$SIZE" --quiet --rate "$RATE")
  t0=$(date +%s%N)
  ip netns exec s0 "${PIN[@]}" "${SEND[@]}" "$GROUP:$PORT" 2>"$WORK/send.err" &
  primary=$!
  PIDS+=($primary)
  sleep 0.05
  t1=$(date +%s%N)
  ip netns exec s1 "${PIN[@]}" timeout "$SEND_LIMIT" "${STANDBY[@]}" "$GROUP:$PORT" 2>"$WORK/standby.err" &
  standby=$!
  PIDS+=($standby)
  LAG_MS=$(( (t1 - t0) / 1000000 ))
  sleep "$(awk -v m="$M" -v s="$SIZE" -v r="$RATE" 'BEGIN { printf "%.3f", m * s / r / 2 }')"
  kill -KILL "$primary" 2>/dev/null || die "the primary sender ended before it was killed"
  wait "$primary" 2>/dev/null || true
  wait "$standby" || { cat "$WORK/standby.err" >&2; die "the standby sender failed"; }
else
ip netns exec s0 "${PIN[@]}" timeout "$SEND_LIMIT" "${SEND[@]}" "$GROUP:$PORT" 2>"$WORK/send.err" || {
  cat "$WORK/send.err" >&2
  die "the sender failed"
}
fi
end=$(date +%s.%N)
[ -z "$SECURE" ] || wait "$REPLAY_PID" || true

for p in "${RTT_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
# Every reply's time, over all receivers: count, min, mean, 99th percentile, max.
RTT=$(cat "$WORK"/ping-r* 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n |
  awk '{ t[NR] = $1; s += $1 } END { if (NR == 0) { print "no replies"; exit }
    printf "%d replies, min %.2f, mean %.2f, 99%% %.2f, max %.2f ms", NR, t[1], s / NR, t[int(NR * 0.99 + 0.999)], t[NR] }')
failed=0
for ((i = 0; i < N; i++)); do
  wait "${RECV_PIDS[$i]}" || { st=$?; [ "$st" -eq 3 ] || failed=1; }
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
    ip netns exec r0 cat /proc/net/snmp | grep -E "^Udp:"; cat "$WORK/r0.err";
    if [ "$DELAY" -gt 0 ]; then  # the delay stages: tap counters and logs
      for ((i = 0; i < N; i++)); do
        echo "r$i: $(grep -E "^(Total UDP data received|Messages good)" "$WORK/r$i.err" | tr -s " " | tr "\n" " ")" \
          "nft: $(ip netns exec "r$i" nft list table ip testbed | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | tr "\n" " ")" \
          "drops ta/tb: $(ip -s link show dev "ta-r$i" | awk '/TX:/ { getline; print $4 }') $(ip -s link show dev "tb-r$i" | awk '/TX:/ { getline; print $4 }')"
      done
      for f in "$WORK"/vde-*.log "$WORK"/wf-*.log; do [ -s "$f" ] && { echo "== $f"; tail -n 5 "$f"; }; done
    fi; } >&2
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
# With --failover the messages missed at the switch are allowed for: the
# bound's time at the sending rate, less the standby's lag (the messages it
# sent while the primary was still heard were never missed).
SWITCH_MS=$((FAILOVER + 20 + DELAY + JITTER))
ALLOW=0 LAG_MS=${LAG_MS:-0}
[ "$FAILOVER" -gt 0 ] && ALLOW=$(awk -v t="$SWITCH_MS" -v l="$LAG_MS" -v r="$RATE" -v s="$SIZE" 'BEGIN { printf "%d", (t + 10 - l) / 1000 * r / s }')
awk -v M="$M" -v type="$TYPE" -v k="$K" -v m="$FEC" -v B="$BOUND" -v size="$SIZE" \
    -v allow="$ALLOW" -v fo="$FAILOVER" -v swms="$SWITCH_MS" -v rate="$RATE" -v lag="$LAG_MS" \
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
  if (allow > 0) {  # loss-free links: what is missing was missed at the switch
    sw = lost * size * 1000 / rate + lag
    ok = lost <= allow && sw >= fo
    notes = notes sprintf("testbed: %s switched senders in about %.1f ms (%d messages missed, standby %d ms behind), bound %d ms\n",
      host, sw, lost, lag, swms)
    E = M - allow; V = 0
  } else if (V >= 20) ok = (good - E) ^ 2 <= B * B * V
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
if [ "$DELAY" -gt 0 ]; then
  echo "testbed: each receiver's link delays $DELAY ms, jitter +-$JITTER ms, $([ "$REORDER" = 1 ] && echo "frames may overtake each other" || echo "in order")"
fi
echo "testbed: round trip sender to receivers during the stream: $RTT"
if [ -n "$SECURE" ]; then
  injected=$(tail -n 1 "$WORK/replay.out" 2>/dev/null | grep -E '^[0-9]+$' || echo 0)
  rejected=0
  for ((i = 0; i < N; i++)); do
    r=$(sed -n 's/^Secured packets rejected *= *\([0-9]*\).*/\1/p' "$WORK/r$i.err" | head -1)
    rejected=$((rejected + ${r:-0}))
  done
  echo "testbed: secure mode $SECURE; host spy (never joined) injected $injected recorded and forged datagrams; the receivers rejected $rejected secured packets"
  [ "$injected" -gt 0 ] && [ "$rejected" -gt 0 ] || { cat "$WORK/replay.out" "$WORK/tshark.log" >&2; verdict=1; }
fi
[ "${spy:-0}" -eq 0 ] || verdict=1
if [ "$verdict" != 0 ] && [ "$ROUTED" = 1 ]; then
  { echo "testbed: router state:"; cat "$WORK/smcroute.log" 2>/dev/null; ip -n rt mroute show 2>/dev/null; ip -n rt -s link show rt0; ip -n rt -s link show rt1; } >&2
fi
sed '$d' "$WORK/table"
tail -n 1 "$WORK/table"
exit "$verdict"
