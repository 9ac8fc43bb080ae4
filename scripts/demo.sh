#!/usr/bin/env bash
# Builds the library and runs the demo: a client logs in to a local stand-in gateway, submits a
# few messages, receives a message and a status report, and prints every event.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" --target brenvik-demo >/dev/null
exec build/demo/tools/brenvik-demo "$@"
