#!/bin/sh
# Fails unless the library's dynamic symbol table defines exactly the
# functions its version script names, each under that script's version, and
# its SONAME is the one given: check_audit_exports.sh LIB MAP SONAME.
set -eu
lib="$1" map="$2" want_soname="$3"
node=$(awk 'NR == 1 {print $1}' "$map")
expected=$(awk '/global:/ {on = 1; next} /local:/ {on = 0} on {sub(/;/, ""); print $1}' "$map" | sort -u)
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v "^$node\(@@$node\)\?\$")
actual=$(echo "$symbols" | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ] || echo "$symbols" | grep -qv "@@$node\$"; then
    echo "unexpected dynamic symbols in $lib:"
    echo "$symbols"
    exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "$want_soname" ]; then
    echo "SONAME is '$soname', expected $want_soname"
    exit 1
fi
echo "exports ok:" $expected
