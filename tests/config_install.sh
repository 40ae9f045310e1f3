#!/bin/sh
# SPDX-License-Identifier: MIT
# raop-receiver reads the system's configuration file where its installation puts the commented
# example, and the installed manual page names that file. As root, the program is also run in a
# mount namespace of its own, with a directory of the test over the configuration directory, to see
# that it reads the file from there.
# Usage: config_install.sh BUILD_DIR PROGRAM
set -eu
build=$1 program=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "configuration file: $*" >&2; exit 1; }

DESTDIR=$tmp/root cmake --install "$build" >/dev/null
conf=$("$program" --help | sed -n 's|^  \(/.*/raop-receiver\.conf\)$|\1|p')
[ -n "$conf" ] || fail "--help names no system configuration file"
[ -f "$tmp/root$conf" ] ||
  fail "the program reads $conf, the example is installed as: $(cd "$tmp/root" && find . -name raop-receiver.conf)"
page=$(find "$tmp/root" -name raop-receiver.1)
[ -n "$page" ] || fail "no manual page installed"
sed 's/\\-/-/g' "$page" | grep -qF "$conf" || fail "the installed manual page does not name $conf"
echo "configuration file: $conf installed, named by --help and the manual page"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || [ ! -d "$(dirname "$conf")" ]; then
  echo "configuration file: reading it from its place skipped (needs root, unshare and $(dirname "$conf"))"
  exit 0
fi
mkdir "$tmp/etc"
echo "no-such-setting = 1" >"$tmp/etc/raop-receiver.conf"
status=0
# HOME and XDG_CONFIG_HOME point into the test's directory: no user's file is read.
HOME=$tmp XDG_CONFIG_HOME=$tmp/config timeout 30 unshare --mount sh -c 'mount --make-rprivate / && mount --bind "$1" "$2" && exec "$3" --no-dnssd --port 0' \
  sh "$tmp/etc" "$(dirname "$conf")" "$program" </dev/null >"$tmp/out" 2>"$tmp/err" &&
  status=0 || status=$?
[ "$status" -eq 2 ] || fail "exit status $status with a bad setting in $conf: $(cat "$tmp/err")"
grep -qF "$conf:1: unknown setting 'no-such-setting'" "$tmp/err" ||
  fail "the program did not read $conf: $(cat "$tmp/err")"
echo "configuration file: the program reads $conf"
