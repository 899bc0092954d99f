#!/usr/bin/env bash
# Builds the library and the demo, then runs jalt-demo: a sweep of loss rates
# through a lossy relay for JALT_UR and JALT_LR, printed as a table, with the
# plot written to jalt-demo.svg (or the --svg FILE given).
# The demo moves itself into a private network namespace when it runs as root
# (e.g. under sudo); otherwise it stays on this host's loopback interface.
# Every socket is bound to 127.0.0.1 with multicast TTL 0 either way.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then ./scripts/deps.sh >/dev/null; fi
./scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target jalt-demo >/dev/null
exec ./build/tools/jalt-demo "$@"
