#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then the Windows stage (the 32-bit DLL
# cross-built, checked and tested under Wine: scripts/test-windows.sh). Fails on any failed test
# or finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

summary=()
status=0
for variant in normal address thread; do
  build="build/test-$variant"
  sanitize=""
  [ "$variant" = normal ] || sanitize="$variant"
  echo "=== $variant build ==="
  started=$SECONDS
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  # The tests wait on sockets and timers far more than they compute: run more than one per core.
  if log=$(ctest --test-dir "$build" -j $((jobs * 2)) --output-on-failure 2>&1); then
    :
  else
    status=1
  fi
  echo "$log" | grep -E "tests passed|tests failed|\(Failed\)|\(Timeout\)|\*\*\*" || true
  summary+=("$variant: $(echo "$log" | grep -E 'tests passed|tests failed' | tail -1) ($((SECONDS - started)) s)")
  [ $status -eq 0 ] || { echo "$log" | tail -200; break; }
done

if [ $status -eq 0 ]; then
  started=$SECONDS
  if log=$(scripts/test-windows.sh build/test-normal 2>&1); then :; else status=1; fi
  echo "$log"
  summary+=("windows: $(echo "$log" | grep -E 'tests passed|tests failed' | tail -1); $(echo "$log" | tail -1) ($((SECONDS - started)) s)")
fi

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
