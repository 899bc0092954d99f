#!/usr/bin/env bash
# Builds everything and runs every test. Socket tests run inside a private
# network namespace (loopback only, multicast routed to lo), so no datagram
# leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

JOBS=$(nproc)
# Installed under /usr, as the Debian packages that the tests build are.
./scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build -j "$JOBS"
# --build-only: the set-up alone (deps, configure, build), for the CI check
# of the set-up commands.
if [ "${1:-}" = --build-only ]; then exit 0; fi

# Runs a command inside a private network namespace with loopback up.
in_netns() {
  unshare -n -- sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns "$@"
}

# --- Sanitizers: the whole suite under ASan+UBSan, and under TSan ---------
# Separate Debug builds without the Java binding (a JVM does not run under
# these runtimes) or the benchmarks. Every CTest test runs in each.
sanitized_suite() {  # build-dir sanitizer environment...
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DJALT_SANITIZE=$san" \
    -DJALT_TESTS=ON -DJALT_TOOLS=ON -DJALT_BENCH=OFF -DJALT_JAVA=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "sanitizer $san: every test"
  in_netns env "$@" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300
}
sanitized_suite build-asan address,undefined \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
sanitized_suite build-tsan thread TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# --- end of the sanitizers -------------------------------------------------

# --- valgrind memcheck: end-to-end cases and the tools -----------------------
# The receive tests that run a library sender, the relay and a receiver end
# to end, and a transfer through jalt-send, jalt-relay (10 % loss) and
# jalt-recv --check with every tool under memcheck: no invalid access, no
# leak. Small counts at a low rate, so memcheck's slowness loses nothing.
VG=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-possibly-lost=no
  --errors-for-leak-kinds=definite,indirect)
echo "valgrind: end-to-end receive tests"
in_netns "${VG[@]}" build/tests/recv_test --gtest_brief=1 \
  --gtest_filter='RelayRecvTest.*:RecvTest.EndToEnd*:RecvTest.Reliable*:RecvTest.Unreliable*'
echo "valgrind: jalt-send -> jalt-relay -> jalt-recv --check"
in_netns bash -c '
  set -euo pipefail
  vg=("$@")
  w=$(mktemp -d)
  trap "rm -rf $w" EXIT
  "${vg[@]}" build/tools/jalt-recv --check --discard --count 400 --timeout 5 239.7.7.2:7300 2>"$w/recv" &
  rpid=$!
  "${vg[@]}" build/tools/jalt-relay --loss 0.1 --seed 7 --idle 4 --from 239.7.7.1:7300 --to 239.7.7.2:7300 2>"$w/relay" &
  lpid=$!
  for i in $(seq 100); do [ "$(grep -c . /proc/net/igmp)" -gt 3 ] && break; sleep 0.1; done
  sleep 3  # both tools joined and reading, under memcheck
  "${vg[@]}" build/tools/jalt-send --count 400 --size 1000 --rate 200000 --quiet 239.7.7.1:7300
  st=0; wait $rpid || st=$?
  lst=0; wait $lpid || lst=$?
  [ $lst -eq 0 ] || { cat "$w/relay"; exit 1; }
  [ $st -ne 99 ] && [ $st -ne 1 ] || { cat "$w/recv"; exit 1; }
  grep -E "^Messages (good|corrupted)" "$w/recv"
  ! grep -q "^Messages corrupted *= *[1-9]" "$w/recv"
  # 10 % loss costs a block of seven about 0.3 % of the time: 390 arrive.
  [ "$(sed -n "s/^Messages good *= *//p" "$w/recv")" -ge 390 ]
' vg "${VG[@]}"
# --- end of valgrind ---------------------------------------------------------

# --- Fuzzing: the libFuzzer targets, about 60 s in all ----------------------
# Built with clang, ASan and UBSan. The receive-path target starts from a
# corpus written by capturing the library's own senders (no datagram is
# sent) and runs in a private namespace (its socket only joins a group).
# The file-receiver target starts from the messages of real jalt-push sets
# and hostile ones, and writes into a scratch directory of its own.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJALT_FUZZ=ON -DJALT_SANITIZE=address,undefined -DJALT_TESTS=OFF -DJALT_TOOLS=OFF \
  -DJALT_BENCH=OFF -DJALT_JAVA=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target fuzz_recv fuzz_header fuzz_codec fuzz_make_corpus \
  fuzz_files fuzz_make_files_corpus
FUZZ_WORK=$(mktemp -d)
mkdir -p "$FUZZ_WORK/seeds" "$FUZZ_WORK/recv" "$FUZZ_WORK/header" "$FUZZ_WORK/codec" \
  "$FUZZ_WORK/files-seeds" "$FUZZ_WORK/files"
in_netns build-fuzz/fuzz/fuzz_make_corpus "$FUZZ_WORK/seeds"
build-fuzz/fuzz/fuzz_make_files_corpus "$FUZZ_WORK/files-seeds"
fuzz() {  # target seconds corpus-dirs...
  local t=$1 secs=$2
  shift 2
  echo "fuzzing $t for $secs s"
  build-fuzz/fuzz/fuzz_$t -seed=1 -max_total_time="$secs" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$FUZZ_WORK/crash-$t-" "$@" 2>"$FUZZ_WORK/$t.log" ||
    { tail -n 60 "$FUZZ_WORK/$t.log"; exit 1; }
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$FUZZ_WORK/$t.log"
}
echo "fuzz regressions: every input that once failed"
in_netns build-fuzz/fuzz/fuzz_recv fuzz/regressions/recv/*
build-fuzz/fuzz/fuzz_codec fuzz/regressions/codec/*
build-fuzz/fuzz/fuzz_files -runs=0 fuzz/regressions/files
in_netns bash -c "$(declare -f fuzz); FUZZ_WORK=$FUZZ_WORK; fuzz recv 26 $FUZZ_WORK/recv $FUZZ_WORK/seeds"
fuzz header 12 "$FUZZ_WORK/header"
fuzz codec 12 "$FUZZ_WORK/codec"
fuzz files 10 "$FUZZ_WORK/files" "$FUZZ_WORK/files-seeds"
rm -rf "$FUZZ_WORK"
# --- end of fuzzing ----------------------------------------------------------

# --- Test bed: real hosts on a snooping bridge with real loss -------------
# 8 receivers, 5,000 JALT_LR messages, loss 0 to 20 %. Each receiver's count
# is tested at 4.5 standard errors (two-sided 6.8e-6 each, so the eight
# together fail by chance about once in 18,000 runs); a never-joined host
# must see none of the group's datagrams.
./scripts/testbed.sh --receivers 8 --messages 5000 --loss-max 20 --bound 4.5
# The same with every receiver's link delaying 5 +- 2 ms both ways (a
# vde_switch and a wirefilter per link): the same expectation holds.
./scripts/testbed.sh --receivers 8 --messages 5000 --loss-max 20 --bound 4.5 --delay 5 --jitter 2
# A standby sender: the primary's process is killed halfway; every receiver
# follows the standby within its 200 ms time-out + 20 ms + the link's delay,
# nothing corrupted or duplicated.
./scripts/testbed.sh --receivers 8 --messages 4000 --delay 5 --jitter 2 --failover 200
# The secure mode (encrypt) with 20 receivers: a never-joined host replays a
# recording of the stream, each datagram also forged; nothing of it is
# delivered and the receivers' counts hold.
./scripts/testbed.sh --receivers 20 --messages 5000 --loss-max 20 --bound 4.5 --secure encrypt
# Files: jalt-push --rounds 3 of 300 files to 8 receivers over delayed links,
# one killed and restarted, one joining late, one on a small tmpfs that fills.
./scripts/testbed.sh --receivers 8 --loss-max 20 --delay 5 --jitter 2 --files 300
# --- end of the test bed ---------------------------------------------------

# Every test, last, so that CTest's summary closes the run.
in_netns ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
