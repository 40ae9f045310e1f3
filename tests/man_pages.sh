#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages stay true to the programs: every long option a program's --help lists is in its
# page, every option of the page is in --help, and the page formats without warnings.
# Usage: man_pages.sh MAN_DIR PROGRAM...
set -eu
man_dir=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.1
  [ -f "$page" ] || { echo "$name: no manual page $page"; status=1; continue; }
  help_options=$("$program" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
  # In roff a hyphen of an option is written \-.
  page_options=$(sed 's/\\-/-/g' "$page" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
  missing=$(printf '%s\n' "$help_options" | grep -vxF -- "$page_options" || true)
  extra=$(printf '%s\n' "$page_options" | grep -vxF -- "$help_options" || true)
  [ -z "$missing" ] || { echo "$name: --help lists options $page lacks:" $missing; status=1; }
  [ -z "$extra" ] || { echo "$name: $page names options --help does not list:" $extra; status=1; }
  if command -v groff >/dev/null; then
    warnings=$(LC_ALL=C groff -man -ww -z -Tutf8 "$page" 2>&1 || true)
    [ -z "$warnings" ] || { echo "$name: groff warns about $page: $warnings"; status=1; }
  fi
  [ "$status" -ne 0 ] || echo "$name: $(printf '%s\n' "$help_options" | wc -l) options in --help and $page"
done
exit "$status"
