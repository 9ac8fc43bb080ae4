#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the 32-bit DLL, the tests and the examples
# with mingw-w64, checks the DLL's export table and import list, runs each test program under
# Wine (one Wine start per program), then runs the Windows login demo under Wine against a fake
# gateway served by a Linux process. Argument: the Linux build that holds that gateway.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
linux_build="${1:-build/test-normal}"
build=build/win32
jobs=$(nproc 2>/dev/null || echo 2)

echo "=== windows build ==="
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
started=$SECONDS
cmake --build "$build" -j "$jobs" >/dev/null
echo "built in $((SECONDS - started)) s"

# A Wine prefix of the build's own, made once; no debug output from Wine itself.
export WINEPREFIX="$root/$build/wineprefix"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi

status=0
if log=$(ctest --test-dir "$build" -j "$jobs" --output-on-failure 2>&1); then :; else status=1; fi
echo "$log" | grep -E "tests passed|tests failed|\(Failed\)|\(Timeout\)|\*\*\*" || true
[ $status -eq 0 ] || echo "$log" | tail -200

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
if [ -n "$port" ] && (cd "$build/bin" && wine brenvik_login_demo.exe 127.0.0.1 "$port"); then :; else
  status=1
  kill "$gateway" 2>/dev/null || true
fi
wait "$gateway" || status=1
sed -n '2,$p' "$ports"
wineserver -w || true
[ $status -eq 0 ] && echo "windows: all passed" || echo "windows: FAILED"
exit $status
