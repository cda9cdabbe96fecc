#!/bin/sh
# Fails unless the audit library's dynamic symbol table defines exactly its
# one function, and its SONAME is versioned.
set -eu
lib="$1"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^PHOTOMETA_AUDIT_1$' | sort -u)
if [ "$actual" != "exif_audit" ]; then
    echo "unexpected dynamic symbols in $lib:"
    echo "$actual"
    exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libphotometa_audit.so.1" ]; then
    echo "SONAME is '$soname', expected libphotometa_audit.so.1"
    exit 1
fi
echo "exports ok: $actual"
