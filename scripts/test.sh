#!/usr/bin/env bash
# Builds everything and runs every test. Socket tests run inside a private
# network namespace (loopback only, multicast routed to lo), so no datagram
# leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

# Runs a command inside a private network namespace with loopback up.
in_netns() {
  unshare -n -- sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns "$@"
}

# Thread-sanitizer build of the tests that exercise the library's threads.
TSAN_TESTS=(timer_test send_test recv_test registry_test pcb_test options_test concurrency_test)
if [ ${#TSAN_TESTS[@]} -gt 0 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJALT_SANITIZE=thread \
    -DJALT_BENCH=OFF -DJALT_TOOLS=OFF -DJALT_JAVA=OFF >/dev/null
  cmake --build build-tsan -j "$JOBS" --target "${TSAN_TESTS[@]}"
  for t in "${TSAN_TESTS[@]}"; do
    echo "ThreadSanitizer: $t"
    in_netns env TSAN_OPTIONS="halt_on_error=1" "build-tsan/tests/$t" --gtest_brief=1
  done
fi

# Address-sanitizer build (buffer pool poisoned) of the tests of the
# lifetimes: buffers, control blocks, registry, options, send, receive, timers
# and the many-threads stress test.
ASAN_TESTS=(buffers_test pcb_test options_test registry_test send_test recv_test timer_test concurrency_test)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJALT_SANITIZE=address \
  -DJALT_BENCH=OFF -DJALT_TOOLS=OFF -DJALT_JAVA=OFF >/dev/null
cmake --build build-asan -j "$JOBS" --target "${ASAN_TESTS[@]}"
for t in "${ASAN_TESTS[@]}"; do
  echo "AddressSanitizer: $t"
  in_netns env ASAN_OPTIONS="abort_on_error=1" "build-asan/tests/$t" --gtest_brief=1
done

# --- Test bed: real hosts on a snooping bridge with real loss -------------
# 8 receivers, 5,000 JALT_LR messages, loss 0 to 20 %. Each receiver's count
# is tested at 4.5 standard errors (two-sided 6.8e-6 each, so the eight
# together fail by chance about once in 18,000 runs); a never-joined host
# must see none of the group's datagrams.
./scripts/testbed.sh --receivers 8 --messages 5000 --loss-max 20 --bound 4.5
# --- end of the test bed ---------------------------------------------------

# Every test, last, so that CTest's summary closes the run.
in_netns ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
