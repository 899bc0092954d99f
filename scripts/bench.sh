#!/usr/bin/env bash
# Measures the transport against plain UDP and NRL NORM, and the codec against
# ISA-L, and writes the tables, the targets and an SVG plot to
# docs/performance.md and docs/performance.svg.
# Installs what it needs (Debian packages, as root), builds an optimised tree
# in build-bench, and runs jalt-bench, which moves itself into a private
# network namespace (loopback only, multicast routed to lo) before it opens a
# socket. Arguments go to jalt-bench (e.g. --volume 1000000000 --reps 5).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake g++ ninja-build pkg-config iproute2 util-linux libnorm-dev libxml2-dev libbenchmark-dev
  libisal-dev libssl-dev python3-dev python3-pybind11 pybind11-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh: run as root: the benchmark enters a private network namespace" >&2
  exit 1
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJALT_TOOLS=ON -DJALT_PYTHON=ON -DJALT_JAVA=OFF \
  -DJALT_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target jalt-bench fec_bench jalt-send jalt-recv jalt_python >/dev/null
mkdir -p docs
./build-bench/bench/jalt-bench --volume 1000000000 --reps 5 "$@" \
  --doc docs/performance.md --svg docs/performance.svg
# The codec, on one processor (the last one), medians of 5 repetitions run in a
# random order, so that the cases compared see the same load.
codec=$(mktemp)
trap 'rm -f "$codec"' EXIT
cpu=$(($(nproc) - 1))
taskset -c "$cpu" ./build-bench/bench/fec_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --markdown="$codec" >/dev/null
{
  echo
  echo "## Codec (fec_bench, one processor, medians of 5 repetitions)"
  echo
  echo "MB/s of data bytes (k x p per block). Decode rebuilds m lost data packets. ISA-L's"
  echo "ec_encode_data runs its own code of the same shape on the same processor; the literal"
  echo "code eliminates again at every byte position."
  echo
  cat "$codec"
  cat <<'TEXT'

## What bounds the figures

- Codec: packets carry log-domain symbols, so every input is turned into field elements
  and every output back, a 256-entry lookup each (two VPERMI2B and a blend per 64 bytes
  on AVX-512 VBMI), beside one GF2P8AFFINEQB per product; ISA-L works on elements and
  does the products only. With few products per symbol, as at (4, 3), the conversions
  are most of the work and set the ratio to ISA-L; with many, as at (200, 55), the
  products dominate and the ratio passes 1. Decode runs the same kernel as encode on a
  matrix solved once per loss pattern and cached. A rebuild writes the lost packets
  just below the ones it reads, and 4,076-byte packets lie 20 bytes short of 4,096
  apart, so walking up, each load would wait on a store it aliases in the low 12 bits;
  the AVX-512 kernel then walks the packet downward. What is left between the two is
  the plan's lookup and the machine's load between their runs.
- JALT_LR (200, 55): a 65,400-byte message is 255 datagrams of 347 bytes. The receiver
  handles each where it lies in its receive ring (a dropped one is never copied, a kept
  one is copied once), recycles buffers through a stash of its socket's without any
  process-wide lock, and reads the clock once per receive system call; what is left per
  datagram is the kernel's (the receive call, the copy to user space, wake-ups) and the
  queueing. That makes the receiver cheaper per byte than the sender, whose encoder and
  255 sends per message set the rate; blocks are lost only when the receiver loses the
  processor to other work for longer than its socket buffer lasts. Pacing (option 2) is
  the remedy where every block must arrive on a loaded machine.
- Kernel drops: every unpaced case is a sender faster than its receiver on a machine
  shared with other work; a receiver that loses the processor for a while loses what
  overflows its buffer.
- Wire rate against the ceiling, and JALT_LR (4, 3) against the naive loop: the sender
  sets both. The raw ceiling hands the kernel whole 7-datagram runs without headers,
  sequence state or redundancy to compute; JALT_LR hands it the same 7-datagram run per
  message (one UDP_SEGMENT send of 14 pieces, header and payload each) after the encoder,
  the headers and a block buffer. Profiled apart from this run on this machine (perf,
  cpu-clock, sender process): 82 % of its samples in the kernel (the send, the loopback
  delivery and the receiver's wake-up, which run on the sender's processor), 18 % in
  user space, of which the encoder is a sixth and allocation, headers and the batch the
  rest; with every block delivered and no kernel drops the receiver is not the bound.
- JALT_UR 4076 unbatched against the naive loop: both make one system call per datagram
  and spend over 90 % of the sender in the kernel; the library adds its per-call work
  (the socket lookup, the send lock, the header and the statistics, about 6 % of the
  sender's samples) and a second piece (the header) per send. Option 22 is the remedy
  where a stream of small messages must go fast.
- Secure modes: the sender bounds them: every block arrives, no datagram is dropped in
  the kernel and the sender runs at a whole core. It seals all k + m packets of a block,
  one at a time through OpenSSL 3.0 (mode 1: its GCM mode functions over the AES block
  cipher, the cheapest authentication-only path it offers, about 0.6 µs per 4,076-byte
  packet measured alone, against 0.73 µs through its GCM cipher and 0.83 µs through its
  GMAC; mode 2: AES-256-GCM encryption, about 1.3 µs alone). The sender CPU per GB of
  the table, over the 7 packets of a 16,208-byte message, gives what a seal costs in
  place, which is more than alone. 0.85 of mode 0 would need a seal of about 0.23 µs in
  place, 0.70 in mode 2 one of about 0.56 µs. The receiver verifies only the k packets
  it uses of each block (the others are late once the block is decided and dropped
  unverified), so its CPU stays well below the sender's.
- JALT_UR batched (option 22): the one-packet messages of a stream leave up to 15 of
  4,096 bytes per UDP_SEGMENT send (a batch ends at 64 datagrams or 65,000 bytes), so the
  sender's kernel cost and route lookups per datagram fall by that factor; each held
  message is copied once into the socket's batch area. The latency case sends 1,000
  messages per second with a 200 us bound: every message finds its socket idle and
  leaves at once, as unbatched. A message held because another preceded it within the
  bound waits up to the bound plus the wake-up of the library's flusher thread.
- Route lookups: Linux looks up the route of every send to a multicast group, connected
  socket or not (udp_sendmsg drops its "connected" shortcut for a multicast destination,
  so the socket's cached route is never used), and while the host itself is a member of
  the group the route found is not cached either (one is allocated per send). Nothing in
  user space changes that; jalt makes fewer sends instead: a JALT_LR block, and with
  option 22 a batch of JALT_UR messages, is one lookup per UDP_SEGMENT send.
TEXT
} >>docs/performance.md
# The Python package beside the C tools, in a private namespace of its own.
unshare -n -- sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns \
  env PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_bench.py --tools build-bench/tools \
  --document docs/performance.md >/dev/null
echo "written: docs/performance.md, docs/performance.svg"
