#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the 32-bit DLL, the tests and the examples
# with mingw-w64, checks the DLL's export table and import list, runs each test program under
# Wine (one Wine start per program), checks the release archive's layout, then runs the Windows
# login demo under Wine against a fake gateway served by a Linux process. Argument: the Linux
# build that holds that gateway.
#
# Its build folder is its own, configured with the tests on at every run and built again, so a
# release build elsewhere (the README's build/win32, tests off) or a program left from an older
# build can never stand in for this one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
linux_build="${1:-build/test-normal}"
build=build/test-win32
jobs="${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
test_jobs="${BRENVIK_TEST_JOBS:-$jobs}"

# The README's Windows release build with the tests added.
echo "=== windows build (Release, as the README builds it, with the tests) ==="
scripts/configure-build.sh "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBRENVIK_BUILD_TESTS=ON
# A Wine prefix of the build's own, made once, while the build runs (it mostly waits); no debug
# output from Wine itself.
export WINEPREFIX="$root/$build/wineprefix"
export WINEDEBUG=-all
wineboot=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX (once per build folder)"
  wineboot -i >/dev/null 2>&1 &
  wineboot=$!
fi
started=$SECONDS
cmake --build "$build" -j "$jobs"
echo "built in $((SECONDS - started)) s"
if [ -n "$wineboot" ] && ! wait "$wineboot"; then
  echo "wineboot could not make the Wine prefix $WINEPREFIX" >&2
  exit 1
fi

echo "=== windows tests ==="
status=0
scripts/run-tests.sh "$build" "$test_jobs" "$build/test-stage.log" || status=1
# Here ctest runs each test program whole (one Wine start each), so its count is of programs:
# the tests are counted from GoogleTest's own lines in ctest's full log, and every other ctest
# test (a script) counts as one.
tests_log="$build/Testing/Temporary/LastTest.log"
sum() { { grep -E "$1" "$tests_log" || true; } | sed -E "s/$1.*/\\1/" | awk '{ n += $1 } END { print n + 0 }'; }
ran=$(sum '^\[==========\] ([0-9]+) tests? from .* ran')
programs=$(grep -cE '^\[==========\] [0-9]+ tests? from .* ran' "$tests_log" || true)
failed=$(sum '^\[  FAILED  \] ([0-9]+) tests?, listed below')
skipped=$(sum '^\[  SKIPPED \] ([0-9]+) tests?, listed below')
ctest_count=$(sed -nE 's/.* out of ([0-9]+)$/\1/p' "$build/test-stage.log" | tail -1)
scripts=$((${ctest_count:-0} - programs))
counts="$((ran + scripts)) tests ($ran in $programs programs, $scripts other): $((ran + scripts - failed - skipped)) passed, $failed failed, $skipped skipped"
echo "windows tests: $counts"

# The release archive as the README lists it: one top folder named after the archive.
echo "=== windows release archive ==="
rm -rf "$build/package"
cmake --build "$build" --target package >/dev/null
archive=$(ls "$build"/package/brenvik-*-win32.zip)
top=$(basename "$archive" .zip)
listing=$(cmake -E tar tf "$archive" | grep -v '/$' | sort)
expected=$(printf "$top/%s\n" bin/brenvik.dll include/brenvik.h lib/brenvik.def lib/brenvik.lib \
  lib/libbrenvik.dll.a | sort)
if [ "$listing" = "$expected" ]; then
  echo "$archive: $(echo "$listing" | wc -l) files under $top/"
else
  printf 'archive holds:\n%s\nexpected:\n%s\n' "$listing" "$expected"
  status=1
fi

# The login demo, linked only against the import library and the header.
echo "=== windows login demo against a Linux gateway ==="
ports="$build/demo-gateway.txt"
rm -f "$ports"
"$linux_build/tests/brenvik_test_gateway" >"$ports" &
gateway=$!
for _ in $(seq 1 500); do
  grep -q '^port ' "$ports" 2>/dev/null && break
  sleep 0.01
done
port=$(sed -n 's/^port //p' "$ports")
if [ -n "$port" ] && (cd "$build/bin" && wine login_demo.exe 127.0.0.1 "$port"); then :; else
  status=1
  kill "$gateway" 2>/dev/null || true
fi
wait "$gateway" || status=1
sed -n '2,$p' "$ports"
echo "waiting for Wine's server to exit (it stays up a few seconds after the last Windows program ends)"
wineserver -w || true
echo "windows tests: $counts"
[ $status -eq 0 ] && echo "windows: all passed" || echo "windows: FAILED"
exit $status
