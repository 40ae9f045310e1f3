#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix, then builds the C consumer programs against
# it twice, through pkg-config and through find_package(raop), and runs them. One consumer names the
# headers "raop.h", the other <raop/raop.h>; both must work either way. When libraop.a is installed,
# a consumer is linked against it through raop::raop_static and through pkg-config --static, and
# must run without libraop.so.
set -eu
build=$1 consumer=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(find "$tmp/prefix" -name raop.pc -exec dirname {} \; | head -n 1)
libdir=$(dirname "$libdir")
cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
pc() { PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@" raop; }
for program in c_consumer c_consumer_prefixed; do
  "$cc" -o "$tmp/$program.by_pkgconfig" "$consumer/../$program.c" $(pc --cflags --libs)
  LD_LIBRARY_PATH=$libdir "$tmp/$program.by_pkgconfig"
  LD_LIBRARY_PATH=$libdir "$tmp/cmake/$program"
done
if [ -f "$libdir/libraop.a" ]; then
  # -lraop would take libraop.so; the archive stands in its place, with every other flag kept.
  static_libs=$(pc --static --libs | sed "s|-lraop\\b|$libdir/libraop.a|")
  "$cc" -o "$tmp/static.by_pkgconfig" "$consumer/../c_consumer_prefixed.c" $(pc --cflags) $static_libs
  for program in "$tmp/static.by_pkgconfig" "$tmp/cmake/c_consumer_static"; do
    if readelf -d "$program" | grep -q 'libraop\.so'; then
      echo "$program needs libraop.so although it was linked with libraop.a" >&2
      exit 1
    fi
    "$program"
  done
  echo "install consumers: the static library linked through pkg-config --static and raop::raop_static"
fi
echo "install consumers: pkg-config and find_package both built and ran"
