#!/bin/sh
# PulseAudio's RAOP sink (module-raop-sink) streams a tone to raop-receiver.
#   pulseaudio.sh udp|tcp [ADDRESS]     ADDRESS: 127.0.0.1 (default) or ::1
. "$(dirname "$0")/lib.sh"

transport=${1:-udp}
address=${2:-127.0.0.1}
need_commands pulseaudio pactl paplay sox openssl
[ -f /usr/lib/pulse-16.1/modules/module-raop-sink.so ] || ls /usr/lib/pulse-*/modules/module-raop-sink.so >/dev/null 2>&1 ||
  skip "PulseAudio's RAOP sink module (pulseaudio-module-raop) is not installed"

make_tone
start_receiver

# A private PulseAudio: its own runtime directory, a native socket with anonymous access and a
# null sink so that it has a clock without a sound card. No D-Bus is needed.
pa=$work/pulse
mkdir -p "$pa/run/pulse"
cat >"$pa/config.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pa/native
load-module module-null-sink sink_name=null_sink
PA
export HOME=$pa XDG_RUNTIME_DIR=$pa/run PULSE_RUNTIME_PATH=$pa/run/pulse PULSE_SERVER=unix:$pa/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 -F "$pa/config.pa" --use-pid-file=no \
  --log-target=stderr --log-level=info >"$work/pulseaudio.log" 2>&1 &
track $!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { tail "$work/pulseaudio.log"; skip "PulseAudio does not start on this machine"; }

case $address in *:*) server="[$address]:$port" ;; *) server="$address:$port" ;; esac
proto=$(echo "$transport" | tr a-z A-Z)
pactl load-module module-raop-sink server="$server" protocol="$proto" encryption=none codec=ALAC \
  sink_name=raop_out >/dev/null || { tail "$work/pulseaudio.log"; fail "module-raop-sink did not load"; }

# On loading, the sink checks the receiver with an OPTIONS exchange on a connection of its own; a
# stream that starts before that exchange is over is never set up, so wait for its close.
wait_log "Connection closed" 1 30 || { tail -n 40 "$work/receiver.log"; fail "module-raop-sink never contacted the receiver"; }
timeout "$PLAY_TIMEOUT" paplay -d raop_out "$work/tone.wav" || {
  tail -n 40 "$work/pulseaudio.log" "$work/receiver.log"
  fail "paplay failed or did not finish within $PLAY_TIMEOUT s"
}
# paplay returns once PulseAudio has taken the samples; the sink's own latency is still queued.
sleep 3
# Suspending the sink makes PulseAudio send TEARDOWN, which closes the stream.
pactl suspend-sink raop_out 1
wait_stream_closed 10 || echo "note: no TEARDOWN seen within 10 s"
stop_receiver
check_output
