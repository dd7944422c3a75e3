#!/bin/sh
# The DLL exports exactly the two COM entry points and imports nothing but DLLs that a
# Windows system has (the prefix's system32 stands for it): no mingw runtime beside it.
# usage: check-dll.sh OBJDUMP DLL SYSTEM32
set -eu
objdump=$1 dll=$2 system32=$3
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort | tr '\n' ' ')
if [ "$exports" != "DllCanUnloadNow DllGetClassObject " ]; then
  echo "exports are: $exports" >&2
  exit 1
fi

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports found" >&2; exit 1; }
for name in $imports; do
  if ! ls "$system32" | grep -qixF "$name"; then
    echo "imports $name, which a Windows system does not have" >&2
    exit 1
  fi
done
echo "exports: $exports; imports: $(echo $imports)"
