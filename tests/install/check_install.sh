#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs an application against it,
# once through the CMake package and once through pkg-config.
set -eu
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libbrenvik.so' | head -1)")
test -L "$libdir/libbrenvik.so"
ls "$libdir"/libbrenvik.so.0 >/dev/null

cmake -S "$source_dir/consumer" -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-build/consumer"

if command -v pkg-config >/dev/null 2>&1; then
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs brenvik)
  cc "$source_dir/consumer/main.c" $flags -o "$prefix/consumer-pc"
  LD_LIBRARY_PATH="$libdir" "$prefix/consumer-pc"
fi

# The tools land in bin/ and find the installed library by themselves.
"$prefix/bin/brenvik-sim" --version >/dev/null
"$prefix/bin/brenvik-send" --version >/dev/null
