#!/usr/bin/env bash
# The ABI check (scripts/abi.sh): the built libjalt against the committed
# baseline of its SONAME, then the verdicts of the comparison on a table
# of small libraries (compatible additions pass, every break fails) and on
# jalt.h with one member of JALT_STATS changed.
# usage: abi_test.sh SOURCE_DIR LIB
set -euo pipefail
src=$1 lib=$2
abi=$src/scripts/abi.sh
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v abidiff >/dev/null; then
  echo "abigail-tools missing: ABI not checked"
  exit 77
fi
work=$(mktemp -d /tmp/jalt-abi-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$abi" check "$lib" || fail "libjalt breaks its ABI baseline"

# A library of two exported functions and a structure they reach, and an
# internal structure behind a static; each case changes one thing.
fixture() {  # dir header-struct-extra decls extra-code
  mkdir -p "$1"
  cat >"$1/api.h" <<H
typedef struct { int a; int b; $2 } PUB;
int mc_start(PUB *p);
$3
H
  cat >"$1/lib.c" <<C
#include "api.h"
struct internal { long q; $5 };
static struct internal g;
int mc_start(PUB *p) { p->a = (int)g.q; return 0; }
$4
C
  cc -g -O0 -shared -fPIC -I"$1" "$1/lib.c" -Wl,-soname,libfixture.so.1 -o "$1/libfixture.so.1"
}
get='int mc_get(int s, void *v);'
get_def='int mc_get(int s, void *v) { return s + (v != 0); }'
fixture "$work/base" "" "$get" "$get_def" ""
"$abi" dump "$work/base/libfixture.so.1" "$work/base.abi"
# name | verdict | struct extra | declarations | definitions | internal extra
cases=(
  "same|pass||$get|$get_def|"
  "function added|pass||$get int mc_new(void);|$get_def int mc_new(void) { return 1; }|"
  "internal structure changed|pass||$get|$get_def|int more;"
  "function removed|fail||||"
  "parameter type changed|fail||int mc_get(long s, void *v);|int mc_get(long s, void *v) { return (int)s + (v != 0); }|"
  "reachable structure grown|fail|int c;|$get|$get_def|"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name want extra decls defs internal <<<"$c"
  n=$((n + 1))
  fixture "$work/c$n" "$extra" "$decls" "$defs" "$internal"
  got=pass
  "$abi" compare "$work/base.abi" "$work/c$n/libfixture.so.1" >"$work/c$n.log" 2>&1 || got=fail
  [ "$got" = "$want" ] || { cat "$work/c$n.log"; fail "$name: $got, expected $want"; }
  echo "abi compare: $name: $got"
done

# The structures of jalt.h, as the probe sees them: a member of JALT_STATS
# changed in type (same size) is a break.
probe() {  # include-dir out
  cc -g -O0 -shared -fPIC -I"$1" "$src/packaging/abi/types.c" -Wl,-soname,jalt-abi-types.so -o "$2/types.so"
}
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
mkdir -p "$work/inc" "$work/same" "$work/changed"
probe "$src/include" "$work/same"
"$abi" compare "$src/packaging/abi/$soname.types.abi" "$work/same/types.so" >/dev/null ||
  fail "the probe of jalt.h differs from the baseline"
awk '/^typedef struct JALT_STATS/ { s = 1 } s && /uint32_t/ && !done { sub(/uint32_t/, "int32_t"); done = 1 }
  /} JALT_STATS;/ { s = 0 } { print }' "$src/include/jalt.h" >"$work/inc/jalt.h"
! cmp -s "$src/include/jalt.h" "$work/inc/jalt.h" || fail "no member of JALT_STATS to change"
probe "$work/inc" "$work/changed"
if "$abi" compare "$src/packaging/abi/$soname.types.abi" "$work/changed/types.so" >"$work/types.log" 2>&1; then
  fail "a changed member of JALT_STATS passed"
fi
echo "abi test passed: $n comparisons and the structures of jalt.h"
