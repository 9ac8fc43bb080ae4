#!/bin/sh
# brenvik.dll exports exactly the eleven names at their ordinals, each alias at the address of
# the function it names, and imports only from Windows system DLLs.
set -eu
objdump="$1"
dll="$2"
dump=$("$objdump" -p "$dll")

# "[   5] CMPP_Startup": the index into the address table (ordinal - 1) and the name.
names=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' | sort -n | tr '\n' ' ' | sed 's/ $//')
expected="0 Startup 1 Submit 2 Deliver 3 ActiveTest 4 Close 5 CMPP_Startup 6 CMPP_Submit 7 CMPP_Deliver 8 CMPP_ActiveTest 9 CMPP_Close 10 GetSeqid"
status=0
if [ "$names" != "$expected" ]; then
  echo "exports:  $names"
  echo "expected: $expected"
  status=1
fi

# "[   5] +base[   6] 14c0 Export RVA": ordinal and address; ordinals 1 to 11, nothing more.
rvas=$(echo "$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\] \([0-9a-f]*\) Export RVA$/\1 \2/p')
count=$(echo "$rvas" | wc -l)
[ "$count" -eq 11 ] || { echo "address table has $count entries, expected 11"; status=1; }
rva() { echo "$rvas" | awk -v o="$1" '$1 == o { print $2 }'; }
for pair in "1 6" "2 7" "3 8" "4 9" "5 10"; do
  set -- $pair
  if [ -z "$(rva "$1")" ] || [ "$(rva "$1")" != "$(rva "$2")" ]; then
    echo "ordinal $1 ($(rva "$1")) is not at the address of ordinal $2 ($(rva "$2"))"
    status=1
  fi
done
for o in 6 7 8 9 10 11; do
  for p in 6 7 8 9 10 11; do
    if [ "$o" -lt "$p" ] && [ "$(rva "$o")" = "$(rva "$p")" ]; then
      echo "ordinals $o and $p share an address"
      status=1
    fi
  done
done

# Imports: system DLLs only, never the compiler's runtime DLLs.
imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
for dllname in $imports; do
  case "$dllname" in
    KERNEL32.DLL | WS2_32.DLL | MSVCRT.DLL | USER32.DLL | ADVAPI32.DLL | NTDLL.DLL | API-MS-WIN-*) ;;
    *) echo "imports from $dllname, which is not a Windows system DLL"; status=1 ;;
  esac
done
[ $status -ne 0 ] || echo "exports: $names; imports: $(echo $imports)"
exit $status
