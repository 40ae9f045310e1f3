#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that scripts/package built (dpkg -i, so it needs root), checks the
# installed files, builds a C host against libraop-dev, starts the installed raop-receiver with a
# state directory as systemd gives one, streams to it with the installed raop-send and checks the
# WAV file it wrote. The packages are purged again at the end.
# Usage: package_install.sh PACKAGE_DIR
set -eu
dir=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")" && pwd)
. "$tests/wav_check.sh"
packages="libraop0 libraop-dev raop-receiver raop-tools"
if [ "$(id -u)" -ne 0 ]; then
  echo "package install: skipped (dpkg -i needs root)"
  exit 0
fi
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    echo "package install: $p is installed already; not touching this machine's packages" >&2
    exit 1
  fi
done
tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  dpkg --purge $packages >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package install: $*" >&2; exit 1; }

debs=""
for p in $packages; do debs="$debs $(ls "$dir/${p}_"*.deb)"; done
dpkg -i $debs >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }

# The installed files.
version=$(dpkg-query -W -f='${Version}' libraop0)
[ "$(raop-receiver --version)" = "raop-receiver $version (libraop $version)" ] ||
  fail "raop-receiver --version says: $(raop-receiver --version)"
for program in /usr/bin/raop-receiver /usr/bin/raop-send; do
  ! readelf -d "$program" | grep -Eq 'RPATH|RUNPATH' || fail "$program has an RPATH"
done
for page in raop-receiver raop-send; do
  man -w "$page" >/dev/null || fail "no manual page $page"
done
[ -f /etc/raop-receiver.conf ] || fail "no /etc/raop-receiver.conf"
dpkg-query -W -f='${Conffiles}\n' raop-receiver | grep -q /etc/raop-receiver.conf ||
  fail "/etc/raop-receiver.conf is not a conffile"
unit=/lib/systemd/system/raop-receiver.service
[ -f "$unit" ] || fail "no $unit"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
  [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify complains"; }
  systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -n 1
fi

# A C host built against the installed development package, shared and static.
cc -o "$tmp/host" "$tests/c_consumer_prefixed.c" $(pkg-config --cflags --libs raop)
"$tmp/host" >/dev/null || fail "a host built with pkg-config raop does not run"
cc -o "$tmp/host_static" "$tests/c_consumer_prefixed.c" $(pkg-config --cflags raop) \
  $(pkg-config --static --libs raop | sed "s|-lraop\\b|/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libraop.a|")
"$tmp/host_static" >/dev/null || fail "a host linked with libraop.a does not run"

# The receiver as the service runs it: its key made in the state directory given, its output
# named in the package's configuration file.
mkdir "$tmp/state"
echo "output = wav:$tmp/out-%n.wav" >>/etc/raop-receiver.conf
STATE_DIRECTORY=$tmp/state raop-receiver --no-dnssd --port 0 \
  >"$tmp/receiver.out" 2>"$tmp/receiver.err" &
pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/.* listening on port \([0-9][0-9]*\).*/\1/p' "$tmp/receiver.err")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/receiver.err" >&2; fail "raop-receiver exited"; }
  sleep 0.05
done
[ -n "$port" ] || fail "raop-receiver did not start listening"
[ -f "$tmp/state/key.pem" ] || fail "no key in the state directory"
timeout 60 raop-send --tone 1 --fast --key "$tmp/state/key.pem" --pcm-out "$tmp/sent.pcm" "127.0.0.1:$port" \
  >"$tmp/send.log" 2>&1 || { cat "$tmp/send.log" >&2; fail "raop-send failed"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$tmp/receiver.err" >&2; fail "raop-receiver exited with $status"; }
data=$(check_wav "$tmp/out-1.wav" "$tmp/sent.pcm") || fail "the WAV file is not what was sent"
echo "package install: the installed receiver wrote the $data bytes the installed raop-send sent"
