#!/bin/sh
# SPDX-License-Identifier: MIT
# PulseAudio's RAOP sink (module-raop-sink) streams a tone to raop-receiver.
#   pulseaudio.sh udp|tcp [ADDRESS [PASSWORD]]     ADDRESS: 127.0.0.1 (default) or ::1; with
#                                       PASSWORD the receiver demands it and the sink answers
#   pulseaudio.sh discover              the sink made by module-raop-discover for the receiver it
#                                       found through avahi (see discover.sh)
. "$(dirname "$0")/lib.sh"

transport=${1:-udp}
address=${2:-127.0.0.1}
password=${3:-}
sink_password=""
if [ -n "$password" ]; then
  RECEIVER_ARGS="${RECEIVER_ARGS:-} --password $password"
  sink_password="password=$password"
fi
need_commands pulseaudio pactl paplay sox openssl
[ -f /usr/lib/pulse-16.1/modules/module-raop-sink.so ] || ls /usr/lib/pulse-*/modules/module-raop-sink.so >/dev/null 2>&1 ||
  skip "PulseAudio's RAOP sink module (pulseaudio-module-raop) is not installed"

[ "$transport" = discover ] && . "$(dirname "$0")/discover.sh"

make_tone
start_receiver
[ "$transport" = discover ] && link_receiver
# Over UDP the sender's sync packets say when it means each frame to be heard; over TCP they
# travel inside the connection and are not captured.
capture_ok=0
if [ "$transport" = udp ]; then start_sync_capture; else echo "note: due times are checked over UDP only"; fi

private_pulseaudio
case $address in *:*) server="[$address]:$port" ;; *) server="$address:$port" ;; esac
proto=$(echo "$transport" | tr a-z A-Z)

# The sink's I/O thread reads the client's "recording" flag before it has handled the message that
# registers the stream's sockets; when that thread lags behind the RTSP exchange (a loaded machine,
# no real-time scheduling), PulseAudio aborts on this assertion. That is PulseAudio's own race, so
# such an attempt is repeated with a fresh PulseAudio, up to five attempts; any other failure fails
# the test.
SINK_RACE="Assertion 'pollfd' failed"

# play_once N: starts PulseAudio, loads the sink and plays the tone; returns 0 when paplay
# finished, 2 when PulseAudio aborted on its race, 1 on any other failure.
play_once() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 -F "$pa/config.pa" --use-pid-file=no \
    --log-target=stderr --log-level=info >"$work/pulseaudio-$1.log" 2>&1 &
  pa_pid=$!
  track "$pa_pid"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { tail "$work/pulseaudio-$1.log"; skip "PulseAudio does not start on this machine"; }
  closed=$(grep -c "Connection closed" "$work/receiver.log")
  if [ "$transport" = discover ]; then
    pactl load-module module-raop-discover >/dev/null ||
      { tail "$work/pulseaudio-$1.log"; echo "module-raop-discover did not load"; return 1; }
    sink=
    for _ in $(seq 300); do
      sink=$(pactl list short sinks | awk '$2 ~ /^raop_output/ { print $2; exit }')
      [ -n "$sink" ] && break
      sleep 0.1
    done
    [ -n "$sink" ] || { tail -n 40 "$work/pulseaudio-$1.log"; echo "module-raop-discover made no sink"; return 1; }
  else
    sink=raop_out
    pactl load-module module-raop-sink server="$server" protocol="$proto" encryption=none codec=ALAC \
      sink_name=$sink $sink_password >/dev/null || { tail "$work/pulseaudio-$1.log"; echo "module-raop-sink did not load"; return 1; }
  fi
  # On loading, the sink checks the receiver with an OPTIONS exchange on a connection of its own;
  # a stream that starts before that exchange is over is never set up, so wait for its close.
  wait_log "Connection closed" $((closed + 1)) 30 ||
    { tail -n 40 "$work/receiver.log"; echo "module-raop-sink never contacted the receiver"; return 1; }
  timeout "$PLAY_TIMEOUT" paplay -d "$sink" "$work/tone.wav" && return 0
  if grep -q "$SINK_RACE" "$work/pulseaudio-$1.log"; then
    wait "$pa_pid" 2>/dev/null
    return 2
  fi
  tail -n 40 "$work/pulseaudio-$1.log" "$work/receiver.log"
  echo "paplay failed or did not finish within $PLAY_TIMEOUT s"
  return 1
}

attempt=1
while :; do
  play_once "$attempt"
  case $? in
    0) break ;;
    2) [ "$attempt" -lt 5 ] || fail "PulseAudio aborted on its own race ($SINK_RACE) $attempt times"
       echo "note: PulseAudio aborted on its own race ($SINK_RACE); attempt $((attempt + 1)) with a fresh PulseAudio"
       attempt=$((attempt + 1)) ;;
    *) fail "attempt $attempt with PulseAudio failed" ;;
  esac
done
# paplay returns once PulseAudio has taken the samples; the sink's own latency is still queued.
sleep 3
# Suspending the sink makes PulseAudio send TEARDOWN, which closes the stream.
pactl suspend-sink "$sink" 1
wait_stream_closed 10 || echo "note: no TEARDOWN seen within 10 s"
stop_receiver
check_timing
check_output
