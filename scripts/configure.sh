#!/usr/bin/env bash
# Configures a build directory for the scripts: configure.sh DIR CMAKE-ARGS...
# A new directory gets Ninja (or CMake's default generator where Ninja is
# missing); a directory configured before keeps the generator it was made
# with, so the scripts work in any order on a tree built by hand.
set -euo pipefail
dir=$1
shift
gen=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  gen=(-G Ninja)
fi
exec cmake -S . -B "$dir" "${gen[@]}" "$@"
