#!/usr/bin/env bash
# Configures a build folder of the test command: Ninja when it is there (install-deps.sh brings
# it; it starts each file's compile as soon as what it includes exists, where make waits for
# whole libraries), warnings as errors, and the rest of the arguments. A folder made by the other
# generator (an older run's make files) is made anew, as CMake refuses to switch.
#   scripts/configure-build.sh BUILD [CMAKE ARGUMENTS...]
set -euo pipefail
build=$1
shift
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -G "$generator" -S . -B "$build" -DBRENVIK_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
