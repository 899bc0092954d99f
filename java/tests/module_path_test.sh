#!/bin/sh
# The jar as a module: jaltjava.jar describes the module org.jalt, and a
# program of a module of its own, compiled and run against the module path
# alone, sends and receives a message over loopback.
# Usage: module_path_test.sh JAVAC JAVA JAR LIBDIR SOURCES WORKDIR
set -eu
javac=$1 java=$2 jar=$3 libdir=$4 src=$5 work=$6.$$
fail() { echo "FAIL $*"; exit 1; }
trap 'rm -rf "$work"' EXIT
rm -rf "$work" && mkdir -p "$work/classes"
"$java" --module-path "$jar" --describe-module org.jalt >"$work/describe" 2>&1 ||
  fail "the jar is no module: $(cat "$work/describe")"
grep -q '^exports org.jalt$' "$work/describe" || fail "org.jalt is not exported: $(cat "$work/describe")"
if grep -q 'JALTSocket\|^contains $' "$work/describe"; then fail "the module holds the unnamed package"; fi
"$javac" --release 17 --module-path "$jar" -d "$work/classes" \
  "$src/module-info.java" "$src/org/example/hello/Main.java" || fail "javac against the module path"
out=$("$java" -Djava.library.path="$libdir" --module-path "$jar:$work/classes" \
  -m org.example.hello/org.example.hello.Main 2>&1) || fail "the program exited with $?: $out"
[ "$out" = "hello from a module" ] || fail "the program printed: $out"
echo "ok   org.jalt loads from the module path"
