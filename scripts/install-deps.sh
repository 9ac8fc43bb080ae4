#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: as root with apt-get (a fresh
# Debian 12 machine); as another user it only says what to install. With --linux-only it leaves
# out what only the tests need (the Windows stage, Chromium): the demo needs none of it.
#
# Each requirement is one `need PACKAGE CHECK...` line: the Debian package is installed unless
# the check succeeds. Add a group of lines for whatever else a stage comes to need.
set -euo pipefail
windows=yes
[ "${1:-}" = "--linux-only" ] && windows=no

missing=()
need() {
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
has() { command -v "$1"; }
has_file() { test -f "$1"; }
has_package() { dpkg -s "$1"; }

# Building the library, the tools and the examples; the Linux test stages.
need cmake has cmake
need gcc has cc
need g++ has g++
need make has make
need binutils has nm
need pkg-config has pkg-config
need ninja-build has ninja
need libgtest-dev has_file /usr/include/gtest/gtest.h
need libgmock-dev has_file /usr/include/gmock/gmock.h

# brenvik-relay: HTTP (libmicrohttpd serves), JSON, TOML and SQLite; libcurl for its webhooks.
need libcpp-httplib-dev has_file /usr/include/httplib.h
need libmicrohttpd-dev has_file /usr/include/microhttpd.h
need nlohmann-json3-dev has_file /usr/include/nlohmann/json.hpp
need libtoml11-dev has_file /usr/include/toml.hpp
need libsqlite3-dev has_file /usr/include/sqlite3.h
need libcurl4-openssl-dev pkg-config --exists libcurl
# The relay's quick start (scripts/relay-demo.sh) and the README's calls to it.
need curl has curl

# The tests only (not the demo): Chromium renders the relay's status page.
if [ "$windows" = yes ]; then
  need chromium has chromium
  # Reading the status page's screenshots back; npm brings the API document's validator.
  need libpng-dev has_file /usr/include/png.h
  need npm has npm
  # npm fetches over HTTPS and Debian's node trusts the system's certificates, which a minimal
  # machine without recommended packages does not have.
  need ca-certificates has_file /etc/ssl/certs/ca-certificates.crt
fi

# The relay's shared store: the hiredis client; a real redis-server for its tests.
need libhiredis-dev has_file /usr/include/hiredis/hiredis.h
if [ "$windows" = yes ]; then
  need redis-server has redis-server
fi

# The Debian packages (cpack -G DEB: dpkg-shlibdeps, file) and their test, which verifies the
# relay's unit with systemd-analyze and makes its user with adduser.
if [ "$windows" = yes ]; then
  need dpkg-dev has dpkg-shlibdeps
  need file has file
  need systemd has systemd-analyze
  need adduser has adduser
fi

# The Windows stage: the mingw-w64 cross compiler, GoogleTest's sources to build with it, and
# Wine with its 32-bit part (an i386 package).
if [ "$windows" = yes ]; then
  need g++-mingw-w64-i686 has i686-w64-mingw32-g++-posix
  need googletest has_file /usr/src/googletest/CMakeLists.txt
  need wine has wine
  need wine32:i386 has_package wine32:i386
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "installing with apt-get: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  case " ${missing[*]} " in
    *:i386*) dpkg --add-architecture i386 ;;
  esac
  log=$(mktemp /tmp/brenvik-install-deps.XXXXXX.log)
  # apt's own output goes to the log, shown only when it fails; its progress (APT::Status-Fd)
  # becomes one line, rewritten in place on a terminal and every tenth on a log.
  status=$(mktemp)
  trap 'rm -f "$status"' EXIT
  progress() {
    local pid=$1 shown=-1 line percent what
    while kill -0 "$pid" 2>/dev/null; do
      sleep 1
      line=$(tail -1 "$status" 2>/dev/null || true)
      # dlstatus:FILE:PERCENT:TEXT (FILE is a number too) or pmstatus:PACKAGE:PERCENT:TEXT
      # (PACKAGE may hold a colon: wine32:i386).
      percent=$(printf '%s' "$line" | awk -F: '{ for (i = ($1 == "dlstatus" ? 3 : 2); i < NF; i++) if ($i ~ /^[0-9.]+$/) { printf "%d", $i; exit } }')
      [ -n "$percent" ] || continue
      case "$line" in dlstatus:*) what=downloading ;; *) what=installing ;; esac
      if [ -t 1 ]; then
        printf '\r  %s: %3d%%' "$what" "$percent"
      elif [ $((percent / 10)) -ne $((shown / 10)) ]; then
        echo "  $what: $percent%"
        shown=$percent
      fi
    done
    [ -t 1 ] && printf '\r%40s\r' "" || true
  }
  # Waits for another apt run on the same machine to finish instead of failing on its lock.
  apt_wait=(-o DPkg::Lock::Timeout=600)
  started=$SECONDS
  if ! apt-get "${apt_wait[@]}" update >"$log" 2>&1; then
    cat "$log" >&2
    echo "apt-get update failed (its output above, also in $log)" >&2
    exit 1
  fi
  # --force-unsafe-io: dpkg leaves out its fsync per unpacked file (a sixth of the install's
  # time here); what it risks is a half-written package after a power cut during the install,
  # which reinstalling the packages puts right. A build machine takes that trade.
  apt-get "${apt_wait[@]}" install -y --no-install-recommends -o Dpkg::Options::=--force-unsafe-io \
    -o APT::Status-Fd=3 "${missing[@]}" \
    >>"$log" 2>&1 3>"$status" &
  apt=$!
  progress "$apt"
  if ! wait "$apt"; then
    cat "$log" >&2
    echo "apt-get install failed (its output above, also in $log)" >&2
    exit 1
  fi
  echo "installed in $((SECONDS - started)) s (apt's output: $log)"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root (or with sudo): dpkg --add-architecture i386 && apt-get update &&" \
    "apt-get install ${missing[*]}" >&2
  exit 1
fi
