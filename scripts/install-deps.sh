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

# brenvik-relay: HTTP, JSON, TOML and SQLite.
need libcpp-httplib-dev has_file /usr/include/httplib.h
need nlohmann-json3-dev has_file /usr/include/nlohmann/json.hpp
need libtoml11-dev has_file /usr/include/toml.hpp
need libsqlite3-dev has_file /usr/include/sqlite3.h

# The tests only (not the demo): Chromium renders the relay's status page.
if [ "$windows" = yes ]; then
  need chromium has chromium
fi

# The relay's shared store: the hiredis client; a real redis-server for its tests.
need libhiredis-dev has_file /usr/include/hiredis/hiredis.h
if [ "$windows" = yes ]; then
  need redis-server has redis-server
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
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  case " ${missing[*]} " in
    *:i386*) dpkg --add-architecture i386 ;;
  esac
  # Waits for another apt run on the same machine to finish instead of failing on its lock.
  apt_wait=(-o DPkg::Lock::Timeout=600)
  apt-get "${apt_wait[@]}" update -qq
  apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root (or with sudo): dpkg --add-architecture i386 && apt-get update &&" \
    "apt-get install ${missing[*]}" >&2
  exit 1
fi
