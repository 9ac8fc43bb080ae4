#!/usr/bin/env bash
# The relay's quick start: builds brenvik-sim and brenvik-relay, starts the simulator and the
# relay on free ports of 127.0.0.1 (the relay with a configuration, secret and token of its own
# in a temporary folder), posts one message with curl, prints its states as the events bring
# them and the message as the relay keeps it, then stops both.
#   scripts/relay-demo.sh [--keep]
# --keep leaves both running until Ctrl-C, to look at the status page.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
keep=no
case "${1:-}" in
  --keep) keep=yes ;;
  "") ;;
  *) echo "usage: scripts/relay-demo.sh [--keep]" >&2; exit 2 ;;
esac
scripts/install-deps.sh --linux-only

# The demo's build folder (scripts/demo.sh builds there too).
build=build/demo
jobs="${BRENVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
echo "building brenvik-sim and brenvik-relay in $build (a few minutes the first time)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_BUILD_TESTS=OFF >/dev/null
if ! cmake --build "$build" -j "$jobs" --target brenvik-sim brenvik-relay >"$build/relay-demo-build.log" 2>&1; then
  cat "$build/relay-demo-build.log" >&2
  exit 1
fi

work="$(mktemp -d)"  # mode 700: the relay reads its secret and tokens only from files like these
sim_pid=""
relay_pid=""
stop() {
  local pid
  for pid in "$relay_pid" "$sim_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  relay_pid=""
  sim_pid=""
}
trap 'stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Waits up to $3 tenths of a second for the text $2 in the file $1.
wait_for() {
  for _ in $(seq "$3"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The port of the "listening on ADDR:PORT" line in the file $1.
port_of() { sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1" | head -1; }

"$build/tools/sim/brenvik-sim" --listen 127.0.0.1:0 --account 901234:brenvik-demo --report-delay 200 \
  </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_for "$work/sim.log" "^listening on" 50 || { echo "brenvik-sim did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
sim_port=$(port_of "$work/sim.log")

(
  umask 077
  echo brenvik-demo >"$work/secret"
  echo brenvik-demo-token-0123456789 >"$work/tokens"
)
# relay/example/relay.toml, on the ports and in the folder of this run.
sed -e "s|^listen = .*|listen = \"127.0.0.1:0\"|" -e "s|^port = .*|port = $sim_port|" \
  -e "s|/tmp/brenvik-relay-demo|$work|g" relay/example/relay.toml >"$work/relay.toml"
"$build/relay/brenvik-relay" --config "$work/relay.toml" >"$work/relay.log" 2>&1 &
relay_pid=$!
if ! wait_for "$work/relay.log" "^listening on" 100; then
  echo "brenvik-relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
fi
relay="http://127.0.0.1:$(port_of "$work/relay.log")"
echo "brenvik-sim on 127.0.0.1:$sim_port, brenvik-relay on $relay (its configuration: $work/relay.toml)"

# /healthz answers 200 once every link has logged in.
for _ in $(seq 100); do
  curl -sf "$relay/healthz" >/dev/null && break
  sleep 0.1
done

auth=(-H 'Authorization: Bearer brenvik-demo-token-0123456789')
echo
echo "\$ curl -s -H 'Authorization: Bearer brenvik-demo-token-0123456789' -H 'Idempotency-Key: hello-1' \\"
echo "    -d '{\"to\": [\"13900001111\"], \"text\": \"你好，Brenvik\", \"report\": true}' $relay/v1/messages"
posted=$(curl -s "${auth[@]}" -H 'Idempotency-Key: hello-1' \
  -d '{"to": ["13900001111"], "text": "你好，Brenvik", "report": true}' "$relay/v1/messages")
echo "$posted"

# The events until the status report, each one line: its type and the state it brings.
echo
echo "its states, from $relay/v1/events:"
echo "  posted: $(printf '%s' "$posted" | grep -o '"state":"[a-z_]*"' | cut -d'"' -f4)"
cursor=""
for _ in $(seq 10); do
  page=$(curl -s "${auth[@]}" "$relay/v1/events?after=$cursor&wait=5")
  # One event a line: the page's array split between its objects.
  events=$(printf '%s' "$page" | sed 's/},{"cursor"/}\n{"cursor"/g')
  while IFS= read -r event; do
    type=$(printf '%s' "$event" | grep -o '"type":"[a-z_]*"' | tail -1 | cut -d'"' -f4)
    state=$(printf '%s' "$event" | grep -o '"state":"[a-z_]*"' | tail -1 | cut -d'"' -f4)
    [ -n "$type" ] && echo "  $type: $state"
  done <<<"$events"
  cursor=$(printf '%s' "$page" | grep -o '"cursor":"[^"]*"}$' | cut -d'"' -f4)
  printf '%s' "$page" | grep -q '"type":"report"' && break
done

echo
echo "\$ curl -s -H 'Authorization: Bearer brenvik-demo-token-0123456789' $relay/v1/messages/hello-1"
curl -s "${auth[@]}" "$relay/v1/messages/hello-1"  # a JSON answer ends with its newline
echo
echo "the status page: $relay/#token=brenvik-demo-token-0123456789"
if [ "$keep" = yes ]; then
  echo "both keep running; Ctrl-C stops them"
  wait "$relay_pid" || true
else
  echo "(scripts/relay-demo.sh --keep leaves both running to look at it)"
fi
stop
echo "stopped brenvik-relay and brenvik-sim"
