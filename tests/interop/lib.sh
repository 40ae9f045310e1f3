# SPDX-License-Identifier: MIT
# Shared pieces of the interoperability tests: each test plays a generated tone through a real
# sender into raop-receiver and checks the WAV file the receiver wrote.
#
# Environment: RECEIVER (the raop-receiver program) and TONE_CHECK (the tone_check program).
# Exit status: 0 passed, 1 failed, 77 skipped (with the reason printed).

set -u

TONE_FREQ=1000
TONE_LEVEL=-6.0206   # dBFS of a sine with half of full scale as its peak
TONE_SECONDS=10

work=$(mktemp -d /tmp/raop-interop.XXXXXX)
pids=""

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*"
  exit 1
}

# Remembers a PID to stop at the end, whatever happens.
track() { pids="$pids $1"; }

cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  if [ "${KEEP_INTEROP_DIR:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

need_commands() {
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || skip "$c is not installed"; done
}

make_tone() {
  sox -n -r 44100 -b 16 -c 2 "$work/tone.wav" synth "$TONE_SECONDS" sine "$TONE_FREQ" vol 0.5 \
    fade 0.05 "$TONE_SECONDS" 0.05 || fail "sox could not make the test tone"
}

# start_receiver: runs raop-receiver on a port the system chooses, with its output in $work;
# sets $port from what the receiver prints. Unannounced, unless RECEIVER_DNSSD holds the options
# of its announcement; RECEIVER_WRAPPER, if set, is the command that runs it.
start_receiver() {
  [ -x "${RECEIVER:-}" ] || fail "RECEIVER is not set to the raop-receiver program"
  openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null || fail "openssl genrsa failed"
  # shellcheck disable=SC2086 # RECEIVER_WRAPPER, RECEIVER_DNSSD and RECEIVER_ARGS are lists of words
  ${RECEIVER_WRAPPER:-} "$RECEIVER" ${RECEIVER_DNSSD:---no-dnssd} --port 0 --key "$work/key.pem" \
    --output "${RECEIVER_OUTPUT:-wav:$work/out-%n.wav}" --metadata-json "$work/events.json" \
    --log-level "${RECEIVER_LOG_LEVEL:-6}" ${RECEIVER_ARGS:-} >"$work/receiver.log" 2>&1 &
  receiver_pid=$!
  track "$receiver_pid"
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/receiver.log" | head -n 1)
    [ -n "$port" ] && return 0
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/receiver.log"
  fail "raop-receiver did not start"
}

# Waits until the receiver has logged a stream's close, or the time runs out.
wait_stream_closed() {
  for _ in $(seq "$(( $1 * 10 ))"); do
    grep -q '"event":"close"' "$work/events.json" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits until the receiver's log holds at least COUNT lines matching PATTERN, or SECONDS pass.
#   wait_log PATTERN COUNT SECONDS
wait_log() {
  for _ in $(seq "$(( $3 * 10 ))"); do
    [ "$(grep -c -- "$1" "$work/receiver.log" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# Playing the whole tone takes TONE_SECONDS; a sender that never starts must not hang the test.
PLAY_TIMEOUT=$((TONE_SECONDS + 50))

stop_receiver() {
  kill -TERM "$receiver_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$receiver_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$receiver_pid" 2>/dev/null
  rc=$?
  [ "$rc" -eq 0 ] || { tail -n 40 "$work/receiver.log"; fail "raop-receiver exited with status $rc after SIGTERM"; }
}

# private_pulseaudio: the configuration of a private PulseAudio (its own runtime directory, a
# native socket with anonymous access and a null sink, so that it has a clock without a sound card;
# no D-Bus is needed) in $pa, and the environment that points its clients to it.
private_pulseaudio() {
  pa=$work/pulse
  mkdir -p "$pa/run/pulse"
  cat >"$pa/config.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pa/native
load-module module-null-sink sink_name=null_sink
PA
  export HOME=$pa XDG_RUNTIME_DIR=$pa/run PULSE_RUNTIME_PATH=$pa/run/pulse PULSE_SERVER=unix:$pa/native
}

# start_sync_capture: records the sync packets crossing loopback into $work/syncs.txt; sets
# capture_ok to 1 when it runs (it needs a packet socket: root or CAP_NET_RAW).
start_sync_capture() {
  capture_ok=0
  [ -x "${SYNC_CAPTURE:-}" ] || { echo "note: SYNC_CAPTURE is not set; due times are not checked"; return 0; }
  "$SYNC_CAPTURE" "$work/syncs.txt" 600 >"$work/capture.log" 2>&1 &
  track $!
  for _ in $(seq 50); do
    grep -q capturing "$work/capture.log" 2>/dev/null && { capture_ok=1; return 0; }
    sleep 0.1
  done
  echo "note: sync packets cannot be captured here ($(cat "$work/capture.log")); due times are not checked"
}

# The bounds on |receiver's due time - sender's intended time| once the clock estimate settled
# (2 s): the goal is p99 250 us and max 1 ms (bench/run measures it); on a machine loaded by other
# tests the scheduling of the processes alone moves single replies by some 100 us, so the tests
# allow four times the goal's p99 and twice its max, which still catches any fault of the clock
# or the timeline (those are off by milliseconds to seconds).
TIMING_BOUNDS="--p99-us 1000 --max-us 2000"

# check_timing: the due times the receiver logged must follow the times the sender's sync
# packets gave.
check_timing() {
  [ "$capture_ok" = 1 ] || return 0
  if ! "$TIMING_CHECK" "$work/events.json" --syncs "$work/syncs.txt" --stream 0 $TIMING_BOUNDS; then
    grep '"playout"' "$work/events.json" | tail -n 5
    fail "the receiver's due times do not follow the sender's sync packets"
  fi
}

# check_output: the longest WAV file the receiver wrote must hold the tone.
check_output() {
  out=$(ls -S "$work"/out-*.wav 2>/dev/null | head -n 1)
  [ -n "$out" ] || { tail -n 60 "$work/receiver.log"; fail "the receiver wrote no WAV file"; }
  if ! "$TONE_CHECK" "$out" "$TONE_FREQ" "$TONE_LEVEL" --min-seconds $((TONE_SECONDS - 2)); then
    tail -n 60 "$work/receiver.log"
    fail "the received audio is not the tone that was sent"
  fi
  echo "PASSED"
}
