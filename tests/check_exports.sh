#!/bin/sh
# Fails unless the shared object's dynamic symbol table defines exactly the
# library's five exported functions, and its SONAME is versioned.
set -eu
lib="$1"
expected="exif_has_gps
exif_read
exif_strip
exif_supported
exif_version"
# Defined dynamic symbols, minus the version node the linker script adds.
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^PHOTOMETA_1$' | sort -u)
if [ "$actual" != "$expected" ]; then
    echo "unexpected dynamic symbols in $lib:"
    echo "$actual"
    exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libphotometa.so.1" ]; then
    echo "SONAME is '$soname', expected libphotometa.so.1"
    exit 1
fi
echo "exports ok: $(echo "$actual" | tr '\n' ' ')"
