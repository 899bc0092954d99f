#!/usr/bin/env bash
# Builds the Debian packages of the build tree (cpack -G DEB) and checks
# what each holds (dpkg-deb --contents), its computed dependencies and its
# licence, and that nothing of the tests or benchmarks went in.
# usage: deb_test.sh BUILD_DIR CPACK LIBDIR VERSION TOOLS(ON|OFF)
set -euo pipefail
build=$1 cpack=$2 libdir=$3 version=$4 tools=$5
work=$(mktemp -d /tmp/jalt-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

L=./usr/$libdir
# package name, then the paths it must hold
check() {
  local pkg=$1 deb
  shift
  deb=$(ls "$work/${pkg}_${version}_"*.deb 2>/dev/null) || fail "no package $pkg"
  dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|/$||' | sort >"$work/$pkg.list"
  echo "== $pkg"
  dpkg-deb --contents "$deb"
  for f in "$@" "./usr/share/doc/$pkg/copyright"; do
    grep -qxF "$f" "$work/$pkg.list" || fail "$pkg lacks $f"
  done
  bad=$(grep -E 'test|bench|\.a$|soak' "$work/$pkg.list" || true)
  [ -z "$bad" ] || fail "$pkg holds test or benchmark files: $bad"
  grep -vE "^\./usr(/|$)" "$work/$pkg.list" && fail "$pkg installs outside /usr"
  mkdir -p "$work/x/$pkg"
  dpkg-deb -x "$deb" "$work/x/$pkg"
  grep -qx 'License: Apache-2.0' "$work/x/$pkg/usr/share/doc/$pkg/copyright" || fail "$pkg: no SPDX licence"
  dpkg-deb -f "$deb" Depends >"$work/$pkg.depends" || true
  dpkg-deb -f "$deb" Version | grep -qx "$version" || fail "$pkg version"
}

check libjalt "$L/libjalt.so.2" "$L/libjalt.so.$version"
grep -q 'libc6 (>= ' "$work/libjalt.depends" || fail "libjalt: no computed libc6 dependency: $(cat "$work/libjalt.depends")"
grep -q "$L/libjalt.so$" "$work/libjalt.list" && fail "libjalt holds the development link libjalt.so"
[ "$(readlink "$work/x/libjalt/usr/$libdir/libjalt.so.2")" = "libjalt.so.$version" ] || fail "libjalt.so.2 link"
objdump -p "$work/x/libjalt/usr/$libdir/libjalt.so.$version" | grep -q 'SONAME *libjalt.so.2$' || fail SONAME
if [ -e "$build/java/jaltjava.jar" ]; then
  grep -qxF "$L/libjaltjava.so" "$work/libjalt.list" || fail "libjalt lacks libjaltjava.so"
  grep -qxF ./usr/share/java/jaltjava.jar "$work/libjalt.list" || fail "libjalt lacks jaltjava.jar"
fi

check libjalt-dev ./usr/include/jalt.h ./usr/include/jalt.hpp "$L/libjalt.so" "$L/pkgconfig/jalt.pc" \
  "$L/cmake/jalt/jaltConfig.cmake" "$L/cmake/jalt/jaltConfigVersion.cmake" "$L/cmake/jalt/jaltTargets.cmake"
grep -q "libjalt (= $version)" "$work/libjalt-dev.depends" || fail "libjalt-dev does not depend on libjalt"
grep -qx 'prefix=/usr' "$work/x/libjalt-dev/usr/$libdir/pkgconfig/jalt.pc" || fail "jalt.pc prefix"

if [ "$tools" = ON ]; then
  tool_files=()
  for t in "$build"/tools/jalt-*; do
    [ -x "$t" ] && [ -f "$t" ] || continue
    n=$(basename "$t")
    tool_files+=("./usr/bin/$n" "./usr/share/man/man1/$n.1")
  done
  [ ${#tool_files[@]} -ge 8 ] || fail "fewer than four tools built"
  check jalt-tools "${tool_files[@]}" "$L/wireshark/plugins/jalt.lua"
  grep -q "libjalt (= $version)" "$work/jalt-tools.depends" || fail "jalt-tools does not depend on libjalt"
  grep -q 'libstdc++6' "$work/jalt-tools.depends" || fail "jalt-tools: no computed dependencies"
fi
echo "deb test passed"
