#!/usr/bin/env bash
# The README's set-up as a newcomer runs it, on a clean clone of this
# repository: ./scripts/demo.sh first, then ./scripts/test.sh's configure and
# build in the same build/ folder and the install tests that depend on what
# that configure derives from the prefix. Then the library and the tools
# once with CMake's default generator (Unix Makefiles), with the man pages.
# A demo run leaves nothing behind that git would show.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/jalt-setup-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "setup check: $* ($((SECONDS - start)) s)"; }
start=$SECONDS

git clone -q "$repo" "$work/jalt"
cd "$work/jalt"

step "./scripts/demo.sh"
unshare -n -- sh -c 'ip link set lo up && exec "$@"' netns ./scripts/demo.sh --losses 0,10 --receivers 1 --messages 200 >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log"; fail "./scripts/demo.sh"; }
[ -z "$(git status --porcelain)" ] || fail "the demo left files that git shows: $(git status --porcelain)"

step "./scripts/test.sh --build-only, in the demo's build folder"
./scripts/test.sh --build-only >"$work/test-build.log" 2>&1 || { tail -n 40 "$work/test-build.log"; fail "test.sh build"; }
unshare -n -- sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns \
  ctest --test-dir build --output-on-failure -R '^install_' || fail "the install tests after the demo"

step "the default generator"
cmake -S . -B build-make -DJALT_TESTS=OFF -DJALT_BENCH=OFF -DJALT_JAVA=OFF >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; fail "configure with the default generator"; }
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' build-make/CMakeCache.txt || fail "not the Makefile generator"
cmake --build build-make -j "$(nproc)" >>"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log"; fail "build with the default generator"; }
if command -v help2man >/dev/null; then
  [ -s build-make/tools/man/jalt-send.1.gz ] || fail "no man pages with the default generator"
fi
step "passed"
