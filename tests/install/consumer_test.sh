#!/usr/bin/env bash
# Installs the build tree into a staging prefix and uses it as an
# application would: the C example of the README and the C++ one of
# docs/cpp.md built by a CMake project of their own with find_package(jalt),
# and once more with
# pkg-config, then run against the installed library (not the build tree)
# inside a private network namespace.
# usage: consumer_test.sh SOURCE_DIR BUILD_DIR CMAKE LIBDIR
#        consumer_test.sh --run PROGRAM... (inside the namespace)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
only_lo() { [ "$(ip -o link show | awk -F': ' '{ print $2 }')" = lo ]; }

# Runs each example; they print what they received and the counters.
run_all() {
  ip link set lo up
  ip route replace 224.0.0.0/4 dev lo
  for p in "$@"; do
    out=$(timeout 20 "$p") || fail "$p exited with $?: $out"
    grep -q '^received 12 bytes: hello, group$' <<<"$out" || fail "$p printed: $out"
    grep -q '^datagrams sent 7, messages delivered 1$' <<<"$out" || fail "$p printed: $out"
  done
  if [ -n "${JALT_JAVA:-}" ]; then
    # shellcheck disable=SC2086
    out=$(timeout 30 $JALT_JAVA Hello) || fail "java Hello exited with $?: $out"
    grep -qx 'hello, group' <<<"$out" || fail "java Hello printed: $out"
    # shellcheck disable=SC2086
    out=$(timeout 30 $JALT_JAVA org.example.app.Hello) || fail "java org.example.app.Hello exited with $?: $out"
    grep -q '^hello, group ' <<<"$out" && grep -qx 'WSAEMSGSIZE 10040' <<<"$out" ||
      fail "java org.example.app.Hello printed: $out"
  fi
}
if [ "${1:-}" = --run ]; then
  shift
  only_lo || fail "not in a private network namespace"
  run_all "$@"
  exit 0
fi

src=$1 build=$2 cmake=$3 libdir=$4
work=$(mktemp -d /tmp/jalt-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT
P=$work/prefix

"$cmake" --install "$build" --prefix "$P" >/dev/null

# The installed tree: the library with its links and SONAME, the headers,
# the package files, the Java binding, a man page for every tool.
L=$P/$libdir
for f in include/jalt.h include/jalt.hpp "$libdir/libjalt.so.2" "$libdir/cmake/jalt/jaltConfig.cmake" \
         "$libdir/cmake/jalt/jaltConfigVersion.cmake" "$libdir/pkgconfig/jalt.pc" \
         "$libdir/wireshark/plugins/jalt.lua" share/doc/libjalt2/copyright share/doc/libjalt2/changelog.gz \
         share/man/man3/jalt.3.gz; do
  [ -e "$P/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$L/libjalt.so")" = libjalt.so.2 ] || fail "libjalt.so does not link to libjalt.so.2"
real=$(readlink "$L/libjalt.so.2")
[[ $real =~ ^libjalt\.so\.2\.[0-9]+\.[0-9]+$ ]] && [ -f "$L/$real" ] || fail "libjalt.so.2 -> $real"
grep -q 'SONAME *libjalt.so.2$' <<<"$(objdump -p "$L/$real")" || fail "SONAME of $real"
if [ -d "$P/bin" ]; then
  for t in "$P"/bin/*; do
    name=$(basename "$t")
    [[ $name == jalt-* ]] || fail "not a tool in bin: $name"
    [ -s "$P/share/man/man1/$name.1.gz" ] || fail "no man page for $name"
  done
fi
bad=$(cd "$P" && find . -name '*test*' -o -name '*bench*' -o -name '*.a' -o -name 'soak*' -o -name '*.debug')
[ -z "$bad" ] || fail "test or benchmark files installed: $bad"

# The examples of the README and the docs pages, as printed there (indented
# four spaces, up to the closing brace of main), found by page and heading.
example() {  # page heading
  awk -v sec="$2" '$0 == sec { on = 1; next }
    on && /^## / { exit }
    on && /^    / { code = 1; print substr($0, 5); if ($0 == "    }") exit; next }
    on && code && /^$/ { print "" }' "$src/$1"
}
mkdir -p "$work/examples"
example README.md "## Use it from C" >"$work/examples/hello.c"
example docs/cpp.md "## A first program" >"$work/examples/hello.cpp"
grep -q 'JALT_Startup' "$work/examples/hello.c" || fail "no C example in the README"
grep -q 'jalt::library' "$work/examples/hello.cpp" || fail "no C++ example in docs/cpp.md"

# CMake: find_package(jalt 2) and jalt::jalt; a major version that is not
# there is refused.
"$cmake" -S "$src/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$P" \
  -DEXAMPLES="$work/examples" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
if "$cmake" -S "$src/tests/install/consumer" -B "$work/cmake-build3" -DCMAKE_PREFIX_PATH="$P" \
  -DEXAMPLES="$work/examples" -DJALT_WANT=3 >"$work/configure3.log" 2>&1; then
  fail "find_package(jalt 3) accepted version 2"
fi
grep -q 'jaltConfig.cmake, version: 2\.' "$work/configure3.log" || { cat "$work/configure3.log"; fail "version 3 refused for another reason"; }

# pkg-config.
export PKG_CONFIG_PATH=$L/pkgconfig
[ "$(pkg-config --variable=prefix jalt)" = "$P" ] || fail "jalt.pc prefix $(pkg-config --variable=prefix jalt)"
mkdir -p "$work/pc"
rpath="-Wl,-rpath,$(pkg-config --variable=libdir jalt)"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$work/examples/hello.c" $(pkg-config --cflags --libs jalt) "$rpath" -o "$work/pc/hello_c"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "$work/examples/hello.cpp" $(pkg-config --cflags --libs jalt) "$rpath" \
  -o "$work/pc/hello_cpp"

# The example of jalt(3), as the installed page prints it.
zcat "$P/share/man/man3/jalt.3.gz" | awk '/^\.EX$/ { on = 1; next } /^\.EE$/ { exit } on' |
  sed -e 's/\\e/\\/g' -e 's/\\-/-/g' >"$work/examples/man3.c"
grep -q 'mc_recv' "$work/examples/man3.c" || fail "no example in jalt(3)"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$work/examples/man3.c" $(pkg-config --cflags --libs jalt) -o "$work/pc/man3" ||
  fail "the example of jalt(3) does not build"

# jalt inside a parent project: the library alone, no tests, benchmarks,
# tools or Java binding.
"$cmake" -S "$src/tests/install/parent" -B "$work/parent" -DJALT_SOURCE="$src" -DEXAMPLES="$work/examples" \
  >"$work/parent.log" 2>&1 || { cat "$work/parent.log"; fail "configure the parent project"; }
"$cmake" --build "$work/parent" -j 4 >>"$work/parent.log" 2>&1 || { cat "$work/parent.log"; fail "build the parent project"; }
built=$(cd "$work/parent" && find . -path '*/CMakeFiles' -prune -o -type f \( -name '*.so*' -o -name '*.a' \
  -o -name '*.jar' -o -perm -u+x \) -print | sort | tr '\n' ' ')
[ "$built" = "./hello_c ./jalt/lib/libjalt.so.2.4.0 " ] ||
  [[ $built =~ ^\./hello_c\ \./jalt/lib/libjalt\.so\.2\.[0-9]+\.[0-9]+\ $ ]] ||
  fail "a parent project builds more than the library: $built"

# Java: the two examples of docs/java.md (JALTSocket, then org.jalt) against the
# installed jar and binding, which finds the installed libjalt beside it.
java_example() {
  awk -v want="$1" '/^```java$/ { if (++n == want) { on = 1; next } } on && /^```$/ { exit } on { print }' "$src/docs/java.md"
}
if [ -f "$P/share/java/jaltjava.jar" ] && command -v javac >/dev/null && command -v java >/dev/null; then
  mkdir -p "$work/java/src/org/example/app" "$work/java/classes"
  java_example 1 >"$work/java/src/Hello.java"
  java_example 2 >"$work/java/src/org/example/app/Hello.java"
  grep -q 'JALTSocket' "$work/java/src/Hello.java" || fail "no JALTSocket example in docs/java.md"
  grep -q 'org.jalt' "$work/java/src/org/example/app/Hello.java" || fail "no org.jalt example in docs/java.md"
  javac -cp "$P/share/java/jaltjava.jar" -d "$work/java/classes" "$work/java/src/Hello.java" \
    "$work/java/src/org/example/app/Hello.java" || fail "javac of the Java examples"
  where=$(ldd "$L/jni/libjaltjava.so" | awk '$1 == "libjalt.so.2" { print $3 }')
  [ "$(realpath "$where")" = "$(realpath "$L/libjalt.so.2")" ] ||
    fail "libjaltjava takes libjalt from '${where}', not from the prefix"
  export JALT_JAVA="java -Djava.library.path=$L/jni -cp $P/share/java/jaltjava.jar:$work/java/classes"
fi

# Each resolves libjalt in the prefix, never in the build tree.
progs=("$work/cmake-build/hello_c" "$work/cmake-build/hello_cpp" "$work/pc/hello_c" "$work/pc/hello_cpp")
for p in "${progs[@]}"; do
  where=$(ldd "$p" | awk '$1 == "libjalt.so.2" { print $3 }')
  [ "$where" = "$L/libjalt.so.2" ] || fail "$p takes libjalt from '${where}', not from the prefix"
  ldd "$p" | grep -q "$build" && fail "$p links something of the build tree"
done

# Run inside a private network namespace: this one when the test command
# already runs in one (lo is the only interface), else one of our own.
if only_lo; then
  run_all "${progs[@]}" "$work/parent/hello_c"
elif unshare -n true 2>/dev/null; then
  unshare -n -- "$0" --run "${progs[@]}" "$work/parent/hello_c"
else
  echo "no private network namespace: the examples were built, not run"
  exit 77
fi
echo "consumer test passed: ${#progs[@]} programs against $P, one inside a parent project${JALT_JAVA:+ and the Java examples}"
