#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs examples/wav_receiver on a free port with a key that openssl makes here, streams a one-second
# tone to it over loopback with raop-send, stops it with SIGTERM and checks what it wrote: the
# events on its standard output and a WAV file whose audio is the start of what raop-send sent.
# Usage: example_host.sh WAV_RECEIVER RAOP_SEND OPENSSL
set -eu
example=$1 send=$2 openssl=$3
. "$(dirname "$0")/wav_check.sh"
tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "example host: $*" >&2; [ -f "$tmp/out.txt" ] && cat "$tmp/out.txt" >&2; exit 1; }

"$openssl" genrsa -out "$tmp/key.pem" 2048 2>/dev/null
"$example" "$tmp/key.pem" "$tmp/out.wav" >"$tmp/out.txt" 2>&1 &
pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^raop .* listening on port \([0-9][0-9]*\)$/\1/p' "$tmp/out.txt")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "exited before listening"
  sleep 0.05
done
[ -n "$port" ] || fail "did not start listening"

timeout 60 "$send" --tone 1 --fast --volume -12 --title "A title" --key "$tmp/key.pem" --pcm-out "$tmp/sent.pcm" "127.0.0.1:$port" \
  >"$tmp/send.txt" 2>&1 || { cat "$tmp/send.txt" >&2; fail "raop-send failed"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"

grep -qx 'stream opened: 16 bits, 2 channels, 44100 Hz' "$tmp/out.txt" || fail "no stream-opened line"
grep -qx 'volume -12.0 dB' "$tmp/out.txt" || fail "no volume line"
grep -q '^metadata: [1-9][0-9]* bytes$' "$tmp/out.txt" || fail "no metadata line"
grep -qx 'flush' "$tmp/out.txt" || fail "no flush line"
grep -q '^stream closed: [0-9]* bytes of audio in ' "$tmp/out.txt" || fail "no stream-closed line"

data=$(check_wav "$tmp/out.wav" "$tmp/sent.pcm") || fail "the WAV file is not what was sent"
grep -q "^stream closed: $data bytes" "$tmp/out.txt" || fail "the stream-closed line does not say $data bytes"
echo "example host: $data bytes of audio received as sent"
