#!/bin/sh
# SPDX-License-Identifier: MIT
# raop-send with a clock of its own streams to raop-receiver over loopback; the due times the
# receiver logs (its playout lines) must be the times raop-send meant (its --timeline).
#   raop_send_timing.sh CASE      CASE: fast-clock | slow-clock | wide-jitter | alsa-pulse
# fast-clock, slow-clock and wide-jitter write a WAV file; alsa-pulse plays through ALSA's
# PulseAudio plugin into a private PulseAudio's null sink, a device that consumes at a real clock,
# and also checks how far the output is from the due times (sync_error_us).
. "$(dirname "$0")/lib.sh"

case=${1:-fast-clock}
[ -x "${SENDER:-}" ] || fail "SENDER is not set to the raop-send program"
need_commands openssl
TONE_SECONDS=${TIMING_SECONDS:-8}
seconds=$TONE_SECONDS

case $case in
  fast-clock) clock="--clock-offset 1000 --drift-ppm 100 --jitter 5 --loss 2" ;;
  slow-clock) clock="--clock-offset -500 --drift-ppm -100 --jitter 5 --loss 2" ;;
  # Replies held back by up to 20 ms while the requests come through at once: one quiet leg.
  wide-jitter) clock="--clock-offset 1000 --drift-ppm 100 --jitter 20 --loss 2" ;;
  alsa-pulse)
    need_commands pulseaudio pactl
    clock="--clock-offset 1000 --drift-ppm 100 --jitter 5"
    private_pulseaudio
    pulseaudio -n --daemonize=no --exit-idle-time=-1 -F "$pa/config.pa" --use-pid-file=no \
      --log-target=stderr >"$work/pulseaudio.log" 2>&1 &
    track $!
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || skip "PulseAudio does not start on this machine"
    RECEIVER_OUTPUT=alsa:pulse
    ;;
  *) fail "unknown case $case" ;;
esac

clock=${TIMING_CLOCK:-$clock}
start_receiver
# shellcheck disable=SC2086 # $clock is a list of words
"$SENDER" --quiet --key "$work/key.pem" --tone "$seconds" --seed 7 --timeline "$work/timeline.txt" \
  $clock "127.0.0.1:$port" >"$work/sender.log" 2>&1 ||
  { cat "$work/sender.log"; tail -n 40 "$work/receiver.log"; fail "raop-send failed"; }
wait_stream_closed 10 || fail "the receiver saw no end of the stream"
stop_receiver

# Every second or so a line; the first two seconds are the clock estimate settling.
if ! "$TIMING_CHECK" "$work/events.json" --timeline "$work/timeline.txt" --min-lines $((seconds - 4)) $TIMING_BOUNDS; then
  grep '"playout"' "$work/events.json" | tail -n 5
  fail "the receiver's due times are not the ones raop-send meant"
fi
if [ "$case" = alsa-pulse ]; then
  # The output's own measure of where it is against the due times, after it settled.
  errors=$(grep '"playout"' "$work/events.json" | sed -n 's/.*"sync_error_us":\(-\{0,1\}[0-9]*\).*/\1/p' | tail -n +3)
  [ -n "$errors" ] || fail "the ALSA output logged no sync_error_us"
  worst=$(echo "$errors" | tr -d - | sort -n | tail -n 1)
  echo "sync_error_us after settling: $(echo "$errors" | tr '\n' ' ')(worst $worst)"
  [ "$worst" -le 2000 ] || fail "the ALSA output is $worst us away from the due times"
fi
echo "PASSED"
