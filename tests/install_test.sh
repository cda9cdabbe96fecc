#!/bin/sh
# Installs the build into a scratch prefix, then builds a program against it
# twice: through find_package(photometa) and through pkg-config.
set -eu
build_dir="$1"
source_dir="$2"
version="$3"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
lib=$(find "$scratch/prefix" -name 'libphotometa.so.1' | head -n 1)
[ -n "$lib" ] || { echo "libphotometa.so.1 not installed"; exit 1; }
libdir=$(dirname "$lib")
[ -f "$scratch/prefix/include/photometa.h" ] || { echo "header not installed"; exit 1; }

cmake -S "$source_dir/tests/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_C_FLAGS="${CONSUMER_CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_CFLAGS:-}" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
out=$(LD_LIBRARY_PATH="$libdir" "$scratch/cmake/consumer")
[ "$out" = "photometa $version" ] || { echo "find_package consumer printed '$out'"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion photometa)" = "$version" ] || { echo "pkg-config version wrong"; exit 1; }
# shellcheck disable=SC2046
cc ${CONSUMER_CFLAGS:-} "$source_dir/tests/consumer/consumer.c" $(pkg-config --cflags --libs photometa) -o "$scratch/pc"
out=$(LD_LIBRARY_PATH="$libdir" "$scratch/pc")
[ "$out" = "photometa $version" ] || { echo "pkg-config consumer printed '$out'"; exit 1; }

# Nothing from the environment: the installed command finds its library by
# its run path, and the C demo by the one it was linked with.
command="$scratch/prefix/bin/photometa"
if [ -x "$command" ]; then
    out=$(LD_LIBRARY_PATH= "$command" --version)
    [ "$out" = "photometa $version" ] || { echo "installed photometa printed '$out'"; exit 1; }
    out=$(LD_LIBRARY_PATH= "$command" gps "$source_dir/examples/sample.jpg")
    [ "$out" = "yes" ] || { echo "installed photometa gps printed '$out'"; exit 1; }
fi
# shellcheck disable=SC2046
cc ${CONSUMER_CFLAGS:-} "$source_dir/examples/demo.c" $(pkg-config --cflags --libs photometa) \
    -Wl,-rpath,"$(pkg-config --variable=libdir photometa)" -o "$scratch/demo"
out=$(LD_LIBRARY_PATH= "$scratch/demo" "$source_dir/examples/sample.jpg" "$source_dir/examples/sample.png" \
    "$source_dir/examples/not-an-image.txt" "$scratch/demo-out.jpg")
case "$out" in
    "photometa $version"*"has_gps $scratch/demo-out.jpg: 0"*) ;;
    *) echo "the demo printed '$out'"; exit 1 ;;
esac
out=$(LD_LIBRARY_PATH= "$scratch/cmake/consumer")
[ "$out" = "photometa $version" ] || { echo "find_package consumer without LD_LIBRARY_PATH printed '$out'"; exit 1; }
# The audit library, where it was built, comes with its header and .pc file.
if [ -f "$build_dir/libphotometa_audit.so.1" ]; then
    [ -f "$libdir/libphotometa_audit.so.1" ] || { echo "libphotometa_audit.so.1 not installed"; exit 1; }
    [ -f "$scratch/prefix/include/photometa_audit.h" ] || { echo "audit header not installed"; exit 1; }
    # shellcheck disable=SC2046
    cc ${CONSUMER_CFLAGS:-} "$source_dir/tests/c_audit_header_test.c" $(pkg-config --cflags --libs photometa_audit) \
        -o "$scratch/audit"
    LD_LIBRARY_PATH="$libdir" "$scratch/audit" "$source_dir/examples/sample.jpg" ||
        { echo "pkg-config audit consumer failed"; exit 1; }
    # The host library beside it, found the same way.
    [ -f "$libdir/libphotometa_host.so.1" ] || { echo "libphotometa_host.so.1 not installed"; exit 1; }
    # shellcheck disable=SC2046
    cc ${CONSUMER_CFLAGS:-} "$source_dir/tests/c_host_header_test.c" \
        $(pkg-config --cflags --libs photometa_host photometa) -o "$scratch/host"
    LD_LIBRARY_PATH="$libdir" "$scratch/host" "$source_dir/examples/sample.jpg" >/dev/null ||
        { echo "pkg-config host consumer failed"; exit 1; }
fi
echo "install ok: $libdir"
