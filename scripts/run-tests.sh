#!/usr/bin/env bash
# The test step of one stage of the test command: runs every test of a build folder, printing
# each test's line as it finishes and the output of those that fail, and keeps the whole output
# in LOG. Fails when a test fails and when the folder holds no test at all: a build configured
# without tests must never count as passed. Its last line (also the last of LOG) is ctest's
# count, "100% tests passed, 0 tests failed out of N", or "no tests found in BUILD"; the line
# before it says how many of them were skipped, "skipped: N".
#   scripts/run-tests.sh BUILD JOBS LOG
set -uo pipefail
build=$1
jobs=$2
log=$3

ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
count=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
if [ -z "$count" ]; then
  count="no tests found in $build"
  [ "$status" -ne 0 ] || status=1
fi
# ctest lists each skipped test as "N - NAME (Skipped)" under "The following tests did not run".
skipped=$(grep -cE ' \(Skipped\)$' "$log" || true)
echo "skipped: $skipped" | tee -a "$log"
echo "$count" | tee -a "$log"
exit "$status"
