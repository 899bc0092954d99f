#!/usr/bin/env bash
# The ABI of libjalt against its baseline in packaging/abi/ (libabigail):
#   abi.sh check LIB     LIB (the built libjalt.so.MAJOR.*) keeps the ABI of
#                        the baseline of its SONAME: exit 0, or 1 with the
#                        report of abidiff
#   abi.sh renew LIB     writes the baseline of LIB's SONAME; refused while
#                        LIB breaks the baseline of that SONAME (an
#                        incompatible change needs a new SONAME, i.e. a new
#                        major version, and so a new baseline file)
#   abi.sh compare BASELINE.abi LIB   the comparison itself (used by both)
#   abi.sh dump LIB OUT.abi           a baseline as renew writes it
# The baseline holds the 13 exported functions with the types they reach
# (LIB.abi), and the structures of jalt.h as seen by a probe compiled from
# the header (LIB.types.abi). Additions (new functions, new structures,
# new option numbers) are compatible; a removed or changed function or a
# changed structure is not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/packaging/abi
supp=$dir/public.supp
fail() { echo "abi: $*" >&2; exit 1; }
command -v abidw >/dev/null && command -v abidiff >/dev/null || fail "abidw/abidiff missing (abigail-tools)"

# The library's baseline leaves out every function but its own exports
# (public.supp); the probe's holds its one function.
supp_for() {  # FILE: sets opts
  case $1 in *.types.abi | */types.so) opts=() ;; *) opts=(--suppressions "$supp") ;; esac
}
dump() {  # LIB OUT
  local opts
  supp_for "$2"
  abidw --no-corpus-path --no-show-locs --type-id-style hash "${opts[@]}" "$1" >"$work/dump"
  mv "$work/dump" "$2"
}
compare() {  # BASELINE LIB: abidiff's report on failure
  local rc=0 opts
  supp_for "$1"
  abidiff --no-added-syms "${opts[@]}" "$1" "$2" >"$work/report" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    cat "$work/report"
    return 1
  fi
}
probe() {  # OUT.so: the structures of the header beside LIB's source tree
  cc -g -O0 -shared -fPIC -I"$root/include" "$dir/types.c" -Wl,-soname,jalt-abi-types.so -o "$1"
}

work=$(mktemp -d /tmp/jalt-abi-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmd=${1:-}
case $cmd in
  compare)
    [ $# -eq 3 ] || fail "usage: abi.sh compare BASELINE.abi LIB"
    compare "$2" "$3"
    exit
    ;;
  dump)
    [ $# -eq 3 ] || fail "usage: abi.sh dump LIB OUT.abi"
    dump "$2" "$3"
    exit
    ;;
  check | renew)
    [ $# -eq 2 ] || fail "usage: abi.sh $cmd LIB"
    lib=$2
    ;;
  *) fail "usage: abi.sh check|renew LIB, abi.sh compare BASELINE.abi LIB, abi.sh dump LIB OUT.abi" ;;
esac
[ -f "$lib" ] || fail "no library $lib"
grep -q '\.debug_info' <<<"$(readelf -S "$lib")" || fail "$lib has no debug information (build with -g, e.g. RelWithDebInfo)"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || fail "$lib has no SONAME"
probe "$work/types.so"
base=$dir/$soname
if [ "$cmd" = renew ] && [ -f "$base.abi" ]; then
  { compare "$base.abi" "$lib" && compare "$base.types.abi" "$work/types.so"; } ||
    fail "$lib breaks the ABI of $soname: bump the SONAME (the major version) and renew for the new one"
fi
if [ "$cmd" = renew ]; then
  dump "$lib" "$base.abi"
  dump "$work/types.so" "$base.types.abi"
  echo "abi: baseline of $soname written to ${base#"$root"/}.abi and .types.abi"
  exit 0
fi
[ -f "$base.abi" ] && [ -f "$base.types.abi" ] ||
  fail "no ABI baseline for $soname in packaging/abi (a new SONAME: scripts/abi.sh renew $lib)"
ok=1
echo "abi: $lib against ${base#"$root"/}.abi"
compare "$base.abi" "$lib" || ok=0
echo "abi: the structures of include/jalt.h against ${base#"$root"/}.types.abi"
compare "$base.types.abi" "$work/types.so" || ok=0
[ $ok -eq 1 ] || fail "incompatible change of the ABI of $soname (see above): undo it, or bump the SONAME and renew the baseline"
echo "abi: $soname compatible with its baseline"
