#!/bin/sh
# Runs a command in a network namespace of its own holding "lo" and a veth
# pair, jalt6a (fd00:16::1) and jalt6b (fd00:16::2): IPv6 multicast does not
# loop back over "lo", so a group needs two ends. The namespace, and the pair
# with it, go away when the command ends; no interface of the machine is
# touched.
# Usage: ipv6_test.sh COMMAND ARGS...
set -eu
if [ "${1:-}" != --inside ]; then exec unshare -n -- "$0" --inside "$@"; fi
shift
ip link set lo up
ip link add jalt6a type veth peer name jalt6b
ip -6 addr add fd00:16::1/64 dev jalt6a nodad
ip -6 addr add fd00:16::2/64 dev jalt6b nodad
ip link set jalt6a up
ip link set jalt6b up
# The link-local addresses come up with the links; wait (bounded) until none
# is still tentative.
i=0
while [ $i -lt 400 ] && { ! ip -6 addr show dev jalt6b scope link | grep -q inet6 ||
                         ip -6 addr show tentative | grep -q inet6; }; do
  i=$((i + 1)); sleep 0.01
done
exec "$@"
