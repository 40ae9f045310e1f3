#!/bin/sh
# SPDX-License-Identifier: MIT
# debian/ follows the project: the changelog's version is the project's (CMake's project VERSION)
# and the symbols file lists exactly the symbols libraop.so exports (tests/exported_symbols.txt),
# under the SONAME of the major version.
# Usage: debian_files.sh SOURCE_DIR PROJECT_VERSION
set -eu
src=$1 version=$2
changelog=$(sed -n '1s/^raop (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$changelog" = "$version" ] || { echo "debian/changelog is at '$changelog', the project at $version"; exit 1; }
symbols=$src/debian/libraop0.symbols
head -n 1 "$symbols" | grep -qx "libraop.so.${version%%.*} libraop0 #MINVER#" ||
  { echo "$symbols does not start with libraop.so.${version%%.*}"; exit 1; }
listed=$(sed -n 's/^ \([a-z_0-9]*\)@Base .*/\1/p' "$symbols" | LC_ALL=C sort)
if ! printf '%s\n' "$listed" | diff -u "$src/tests/exported_symbols.txt" -; then
  echo "$symbols differs from tests/exported_symbols.txt (- exported, + in the symbols file)"
  exit 1
fi
echo "debian/: version $version, $(printf '%s\n' "$listed" | wc -l) symbols"
