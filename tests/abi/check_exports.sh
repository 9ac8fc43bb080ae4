#!/bin/sh
# The shared library defines exactly the eleven exported functions and nothing else.
set -eu
expected="ActiveTest CMPP_ActiveTest CMPP_Close CMPP_Deliver CMPP_Startup CMPP_Submit Close Deliver GetSeqid Startup Submit"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
kinds=$(nm -D --defined-only "$1" | awk '{print $2}' | sort -u | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ] || [ "$kinds" != "T" ]; then
  echo "expected: $expected (all T)"
  echo "actual:   $actual ($kinds)"
  exit 1
fi
echo "exports: $actual"
