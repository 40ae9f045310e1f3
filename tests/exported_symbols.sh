#!/bin/sh
# SPDX-License-Identifier: MIT
# The symbols libraop.so exports must be exactly those listed in tests/exported_symbols.txt, so
# nothing leaks out or goes missing by accident. After a deliberate change to the interface,
# regenerate the list with: nm -D --defined-only libraop.so | awk '{print $3}' | sort
set -eu
library=$1 expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | LC_ALL=C sort)
if ! printf '%s\n' "$actual" | diff -u "$expected" -; then
  echo "exported symbols of $library differ from $expected (- expected, + exported)"
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols, as listed"
