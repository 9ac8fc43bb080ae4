#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build (the README's Release build
# with the tests), under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; warnings are errors in every build it makes. Then the Windows stage (the 32-bit DLL
# cross-built, checked and tested under Wine: scripts/test-windows.sh). Each stage prints its
# build and test lines as they happen; a summary of every stage comes last. Fails on any failed
# test or finding, and on a stage that ran no test.
#
# BRENVIK_JOBS sets the parallel compile jobs (default: one per core), BRENVIK_TEST_JOBS the tests
# run at once (default: twice that, since the tests wait on sockets and timers far more than
# they compute).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh

export BRENVIK_JOBS="${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
export BRENVIK_TEST_JOBS="${BRENVIK_TEST_JOBS:-$((BRENVIK_JOBS * 2))}"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

summary=()
status=0
for variant in normal address thread; do
  build="build/test-$variant"
  if [ "$variant" = normal ]; then
    # The README's Release build (its compiler flags, every program it builds) with the tests
    # added, so a warning that only -O3 shows fails here and not on a user's machine.
    echo "=== normal build (Release, as the README builds it, with the tests) ==="
    flags=(-DCMAKE_BUILD_TYPE=Release -DBRENVIK_SANITIZE=)
  else
    # -O1 with line tables only: the sanitizers find the same faults, the compiler takes half
    # the time (ASan and UBSan at -O2 -g over twice as long), and reports still name lines.
    # At -O1 the warnings that rest on the optimizer's value ranges (a snprintf that might be
    # cut, a value that might be unset) see paths -O3 rules out: they stay warnings here, and
    # the normal stage, which compiles the same files, makes them errors.
    echo "=== $variant build ==="
    o1="-O1 -g1 -DNDEBUG -Wno-error=format-truncation -Wno-error=format-overflow -Wno-error=maybe-uninitialized"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$o1"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$o1" -DBRENVIK_SANITIZE="$variant")
  fi
  started=$SECONDS
  scripts/configure-build.sh "$build" -DBRENVIK_BUILD_TESTS=ON "${flags[@]}"
  if ! cmake --build "$build" -j "$BRENVIK_JOBS"; then
    summary+=("$variant: build failed ($((SECONDS - started)) s)")
    status=1
    break
  fi
  built=$((SECONDS - started))
  echo "=== $variant tests ==="
  scripts/run-tests.sh "$build" "$BRENVIK_TEST_JOBS" "$build/test-stage.log" || status=1
  skipped=$(sed -n 's/^skipped: \([0-9]*\).*/\1/p' "$build/test-stage.log" | tail -1)
  summary+=("$variant: $(tail -1 "$build/test-stage.log"), ${skipped:-0} skipped (built in $built s, tested in $((SECONDS - started - built)) s)")
  [ $status -eq 0 ] || break
done

if [ $status -eq 0 ]; then
  started=$SECONDS
  windows_log=build/test-windows.log
  scripts/test-windows.sh build/test-normal 2>&1 | tee "$windows_log" || status=1
  counts=$(grep -E '^windows tests: ' "$windows_log" | tail -1 || true)
  summary+=("windows: ${counts#windows tests: }; $(tail -1 "$windows_log") ($((SECONDS - started)) s)")
fi

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] && echo "all stages passed" || echo "FAILED"
exit $status
