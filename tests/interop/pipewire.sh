#!/bin/sh
# SPDX-License-Identifier: MIT
# PipeWire's RAOP sink (libpipewire-module-raop-sink) streams a tone to raop-receiver.
#   pipewire.sh udp|tcp [ADDRESS [PASSWORD]]     ADDRESS: 127.0.0.1 (default) or ::1; with
#                                     PASSWORD the receiver demands it and the sink answers
#   pipewire.sh discover              the sink made by libpipewire-module-raop-discover for the
#                                     receiver it found through avahi (see discover.sh)
. "$(dirname "$0")/lib.sh"

transport=${1:-udp}
address=${2:-127.0.0.1}
password=${3:-}
sink_password=""
if [ -n "$password" ]; then
  RECEIVER_ARGS="${RECEIVER_ARGS:-} --password $password"
  sink_password="raop.password = \"$password\""
fi
need_commands pipewire wireplumber pw-play dbus-daemon sox openssl
ls /usr/lib/*/pipewire-0.3/libpipewire-module-raop-sink.so >/dev/null 2>&1 ||
  skip "PipeWire's RAOP sink module is not installed"

[ "$transport" = discover ] && . "$(dirname "$0")/discover.sh"

make_tone
start_receiver
[ "$transport" = discover ] && link_receiver
# Over UDP the sender's sync packets say when it means each frame to be heard; over TCP they
# travel inside the connection and are not captured.
capture_ok=0
if [ "$transport" = udp ]; then start_sync_capture; else echo "note: due times are checked over UDP only"; fi

# A private PipeWire: its own runtime directory and session bus, a dummy driver as the graph's
# clock (no sound card), the access module, and the RAOP sink aimed at the receiver. A quantum of
# 2048 keeps PipeWire's own scheduling from underrunning on a busy machine.
pw=$work/pipewire
mkdir -p "$pw/run" "$pw/home"
chmod 700 "$pw/run"
export HOME=$pw/home XDG_RUNTIME_DIR=$pw/run XDG_CONFIG_HOME=$pw/home/.config XDG_STATE_HOME=$pw/home/.state
if [ "$transport" = discover ]; then
  raop_module="{ name = libpipewire-module-raop-discover }"
else
  raop_module=$(cat <<MODULE
{ name = libpipewire-module-raop-sink
      args = {
          raop.hostname = "$address"
          raop.port = $port
          raop.transport = "$transport"
          raop.encryption.type = "none"
          raop.audio.codec = "PCM"
          $sink_password
          node.name = "raop_sink"
          node.description = "raop test sink"
          audio.format = "S16"
          audio.rate = 44100
          audio.channels = 2
      }
    }
MODULE
)
fi
cat >"$pw/pipewire.conf" <<PW
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
    default.clock.quantum = 2048
    default.clock.min-quantum = 1024
    default.clock.max-quantum = 8192
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
    $raop_module
]
context.objects = [
    { factory = spa-node-factory
      args = {
          factory.name = support.node.driver
          node.name = Dummy-Driver
          node.group = pipewire.dummy
          priority.driver = 20000
      }
    }
]
PW

dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
  3>"$pw/bus-address" 4>"$pw/bus-pid" || skip "a session D-Bus cannot be started"
track "$(cat "$pw/bus-pid")"
DBUS_SESSION_BUS_ADDRESS=$(cat "$pw/bus-address")
export DBUS_SESSION_BUS_ADDRESS

pipewire -c "$pw/pipewire.conf" >"$work/pipewire.log" 2>&1 &
track $!
for _ in $(seq 50); do [ -S "$pw/run/pipewire-0" ] && break; sleep 0.1; done
[ -S "$pw/run/pipewire-0" ] || { tail "$work/pipewire.log"; skip "PipeWire does not start on this machine"; }
wireplumber >"$work/wireplumber.log" 2>&1 &
track $!
sleep 2

target=raop_sink
if [ "$transport" = discover ]; then
  target=
  for _ in $(seq 300); do
    target=$(pw-cli ls Node 2>/dev/null |
      awk -F'"' '/object\.serial = / { serial = $2 } /node\.name = "raop-sink/ { print serial; exit }')
    [ -n "$target" ] && break
    sleep 0.1
  done
  [ -n "$target" ] || { pw-cli ls Node | grep -E "node\.(name|description)"; tail -n 40 "$work/pipewire.log"; fail "libpipewire-module-raop-discover made no sink"; }
fi
timeout "$PLAY_TIMEOUT" pw-play --target "$target" --latency=4096 "$work/tone.wav" >"$work/pw-play.log" 2>&1 ||
  { tail "$work/pw-play.log" "$work/pipewire.log" "$work/receiver.log"; fail "pw-play failed or did not finish within $PLAY_TIMEOUT s"; }
# The sink still holds its latency worth of audio; PipeWire tears down once the idle sink is
# suspended (about 5 s later).
wait_stream_closed 15 || echo "note: no TEARDOWN seen within 15 s"
stop_receiver
check_timing
check_output
