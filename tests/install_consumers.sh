#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built library into a temporary prefix, then builds the C consumer program against
# it twice, through pkg-config and through find_package(raop), and runs both.
set -eu
build=$1 consumer=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(find "$tmp/prefix" -name raop.pc -exec dirname {} \; | head -n 1)
PKG_CONFIG_PATH=$libdir "$cc" -o "$tmp/by_pkgconfig" "$consumer/../c_consumer.c" \
    $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs raop)
LD_LIBRARY_PATH=$(dirname "$libdir") "$tmp/by_pkgconfig"
cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
LD_LIBRARY_PATH=$(dirname "$libdir") "$tmp/cmake/consumer"
echo "install consumers: pkg-config and find_package both built and ran"
