#!/usr/bin/env bash
# Builds the Debian packages of the build tree (cpack -G DEB) and checks
# what each holds (dpkg-deb --contents), its dependencies, its licence and
# changelog, that nothing of the tests or benchmarks went in, that every
# binary is stripped with its debug symbols in the -dbgsym package, and
# that lintian finds no error and no warning in any of them.
# usage: deb_test.sh BUILD_DIR CPACK LIBDIR VERSION TOOLS(ON|OFF)
set -euo pipefail
build=$1 cpack=$2 libdir=$3 version=$4 tools=$5
work=$(mktemp -d /tmp/jalt-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

L=./usr/$libdir
mkdir -p "$work/ctl"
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
  grep -qE '^Copyright: [0-9]{4}' "$work/x/$pkg/usr/share/doc/$pkg/copyright" || fail "$pkg: no copyright notice"
  # The changelog, compressed, its newest entry of this version.
  first=$(zcat "$work/x/$pkg/usr/share/doc/$pkg/changelog.gz" | sed -n 1p)
  [[ $first == "jalt ($version) "* ]] ||
    fail "$pkg: changelog.gz missing or its newest entry not $version"
  maint=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maint == ?*" <"?*@?*.?*">" && $maint != *@localhost* ]] || fail "$pkg: maintainer '$maint'"
  # No maintainer script: ldconfig runs through its trigger.
  dpkg-deb -e "$deb" "$work/ctl/$pkg"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/ctl/$pkg/$script" ] || fail "$pkg has a $script script"
  done
  dpkg-deb -f "$deb" Depends >"$work/$pkg.depends" || true
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg version"
}

# deps PACKAGE: its Depends as one entry per line
deps() { tr ',' '\n' <"$work/$1.depends" | sed 's/^ *//'; }
# exact PACKAGE ON: PACKAGE depends on exactly this version of ON
exact() { grep -qxF "$2 (= $version)" <<<"$(deps "$1")" || fail "$1 does not depend on $2 (= $version): $(cat "$work/$1.depends")"; }
# stripped PACKAGE FILE...: each binary is stripped, and its debug symbols
# are in PACKAGE-dbgsym under its build id
stripped() {
  local pkg=$1 f id
  shift
  check "$pkg-dbgsym"
  exact "$pkg-dbgsym" "$pkg"
  for f in "$@"; do
    grep -q ', stripped' <<<"$(file -L "$work/x/$pkg/$f")" || fail "$pkg: $f is not stripped"
    id=$(readelf -n "$work/x/$pkg/$f" | sed -n 's/^ *Build ID: //p')
    [ -n "$id" ] || fail "$pkg: $f has no build id"
    dbg=$work/x/$pkg-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$dbg" ] || fail "$pkg-dbgsym lacks the debug symbols of $f"
    grep -q '\.debug_info' <<<"$(readelf -S "$dbg")" || fail "$pkg-dbgsym: $dbg holds no debug information"
  done
}

check libjalt2 "$L/libjalt.so.2" "$L/libjalt.so.$version"
grep -q 'libc6 (>= ' "$work/libjalt2.depends" || fail "libjalt2: no computed libc6 dependency: $(cat "$work/libjalt2.depends")"
grep -q "$L/libjalt.so$" "$work/libjalt2.list" && fail "libjalt2 holds the development link libjalt.so"
[ "$(readlink "$work/x/libjalt2/usr/$libdir/libjalt.so.2")" = "libjalt.so.$version" ] || fail "libjalt.so.2 link"
grep -q 'SONAME *libjalt.so.2$' <<<"$(objdump -p "$work/x/libjalt2/usr/$libdir/libjalt.so.$version")" || fail SONAME
grep -qx 'activate-noawait ldconfig' "$work/ctl/libjalt2/triggers" || fail "libjalt2: no ldconfig trigger"
grep -qx "libjalt 2 libjalt2 (= $version)" "$work/ctl/libjalt2/shlibs" || fail "libjalt2 shlibs: $(cat "$work/ctl/libjalt2/shlibs")"
stripped libjalt2 "usr/$libdir/libjalt.so.$version"

check libjalt-dev ./usr/include/jalt.h ./usr/include/jalt.hpp "$L/libjalt.so" "$L/pkgconfig/jalt.pc" \
  "$L/cmake/jalt/jaltConfig.cmake" "$L/cmake/jalt/jaltConfigVersion.cmake" "$L/cmake/jalt/jaltTargets.cmake" \
  ./usr/share/man/man3/jalt.3.gz
exact libjalt-dev libjalt2
grep -qx 'prefix=/usr' "$work/x/libjalt-dev/usr/$libdir/pkgconfig/jalt.pc" || fail "jalt.pc prefix"
grep -q '^\.TH JALT 3' <<<"$(zcat "$work/x/libjalt-dev/usr/share/man/man3/jalt.3.gz")" || fail "jalt.3.gz is not the library's page"

if [ -e "$build/java/jaltjava.jar" ]; then
  check libjalt-jni "$L/jni/libjaltjava.so"
  exact libjalt-jni libjalt2
  stripped libjalt-jni "usr/$libdir/jni/libjaltjava.so"
  check libjalt-java "./usr/share/java/jaltjava-$version.jar" ./usr/share/java/jaltjava.jar \
    "./usr/share/java/jaltsocket-$version.jar" ./usr/share/java/jaltsocket.jar
  exact libjalt-java libjalt-jni
  [ "$(dpkg-deb -f "$(ls "$work"/libjalt-java_*.deb)" Architecture)" = all ] || fail "libjalt-java is not Architecture: all"
  for jar in jaltjava jaltsocket; do
    [ "$(readlink "$work/x/libjalt-java/usr/share/java/$jar.jar")" = "$jar-$version.jar" ] || fail "$jar.jar link"
  done
fi

if [ "$tools" = ON ]; then
  tool_files=()
  tools_bin=()
  for t in "$build"/tools/jalt-*; do
    [ -x "$t" ] && [ -f "$t" ] || continue
    n=$(basename "$t")
    tool_files+=("./usr/bin/$n" "./usr/share/man/man1/$n.1.gz")
    tools_bin+=("usr/bin/$n")
  done
  [ ${#tool_files[@]} -ge 8 ] || fail "fewer than four tools built"
  check jalt-tools "${tool_files[@]}" "$L/wireshark/plugins/jalt.lua"
  exact jalt-tools libjalt2
  grep -q 'libstdc++6' "$work/jalt-tools.depends" || fail "jalt-tools: no computed dependencies"
  stripped jalt-tools "${tools_bin[@]}"
  for n in "${tools_bin[@]}"; do
    page=$work/x/jalt-tools/usr/share/man/man1/$(basename "$n").1.gz
    for section in EXAMPLES 'SEE ALSO'; do
      grep -q "^\.SH \"\?$section\"\?$" <<<"$(zcat "$page")" || fail "the man page of $(basename "$n") has no $section"
    done
  done
fi

# Every package as Debian's checker sees it: no error, no warning (a
# warning that stays is overridden inside its package, with the reason).
lintian --fail-on error,warning "$work"/*.deb >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
echo "lintian: $(ls "$work"/*.deb | wc -l) packages, no error or warning"
echo "deb test passed"
