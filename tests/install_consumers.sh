#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix, then builds the C consumer programs against
# it twice, through pkg-config and through find_package(raop), and runs them. One consumer names the
# headers "raop.h", the other <raop/raop.h>; both must work either way.
set -eu
build=$1 consumer=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(find "$tmp/prefix" -name raop.pc -exec dirname {} \; | head -n 1)
cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
for program in c_consumer c_consumer_prefixed; do
  PKG_CONFIG_PATH=$libdir "$cc" -o "$tmp/$program.by_pkgconfig" "$consumer/../$program.c" \
      $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs raop)
  LD_LIBRARY_PATH=$(dirname "$libdir") "$tmp/$program.by_pkgconfig"
  LD_LIBRARY_PATH=$(dirname "$libdir") "$tmp/cmake/$program"
done
echo "install consumers: pkg-config and find_package both built and ran"
