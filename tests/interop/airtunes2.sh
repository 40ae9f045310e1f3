#!/bin/sh
# SPDX-License-Identifier: MIT
# node-airtunes2 (the AirPlay sender of a desktop music player, from the npm registry) streams
# raw PCM over UDP to raop-receiver through tests/interop/airtunes2/send.js; the receiver's WAV
# file must hold the sent audio sample for sample.
#   airtunes2.sh tone            a tone: tone_check, pcm_check, and the due times against the
#                                sender's sync packets
#   airtunes2.sh noise           16 s of noise, a different one on each channel: pcm_check, and the
#                                due times; the package's keep-alive OPTIONS (every 15 s) comes
#                                mid-stream
#   airtunes2.sh password        the receiver demands a password: a wrong one is refused, then
#                                the tone with the right one
#   airtunes2.sh metadata        track info and a volume of 75 % (-7.5 dB): the receiver's events,
#                                and the tone at that level
#   airtunes2.sh two-receivers   one sender, two receivers in step: noise on both, and the due
#                                times of the same frames within 1.5 ms of each other (a frame
#                                that arrived with a sync may be on either side of it: see
#                                due_compare)
# The ap2- cases are those of the same names with the package in its AirPlay 2 mode (transient
# pairing, the encrypted RTSP channel, plist SETUPs, ChaCha20-Poly1305 audio); the receiver must
# also log each of these streams as AirPlay 2, and no other:
#   airtunes2.sh ap2-noise, ap2-metadata, ap2-two-receivers
#   airtunes2.sh ap2-progress    the noise, with a progress update 6 s in: the package follows it
#                                with a FLUSH and then sends every audio packet twice
#   airtunes2.sh ap2-then-ap1    8 s of noise in the AirPlay 2 mode, then from the same sender
#                                process 6 s of other noise in the AirPlay 1 mode: one WAV file
#                                each
# The AirPlay 2 streams are timed as the AirPlay 1 ones: the receiver asks the sender's timing
# port (named in the first SETUP's plist instead of the Transport header), and the sender's sync
# packets go to the receiver's control port, so the due times are checked alike.
# The package encrypts the audio whenever the answer to its first OPTIONS carries Apple-Response,
# with an AES key of its own wrapped for a public key no receiver here has the private key of: the
# receiver is started without --announce-rsa, so that it leaves Apple-Challenge unanswered. Only
# ephemeral ports are bound.
#
# Environment, besides lib.sh's: PCM_CHECK and DUE_COMPARE (the programs), AIRTUNES2_MODULES (the
# node_modules directory scripts/install-deps installed the package in; default
# build/npm/airtunes2/node_modules of the source tree).
. "$(dirname "$0")/lib.sh"

case=${1:-tone}
here=$(cd "$(dirname "$0")" && pwd)
modules=${AIRTUNES2_MODULES:-$here/../../build/npm/airtunes2/node_modules}
need_commands node sox openssl
[ -f "$modules/node-airtunes2/package.json" ] ||
  skip "node-airtunes2 is not installed in $modules (scripts/install-deps installs it)"
[ -x "${PCM_CHECK:-}" ] || fail "PCM_CHECK is not set to the pcm_check program"
PASSWORD=Kitchen-7351

# In the ap2- cases every stream the driver starts first is an AirPlay 2 one.
case $case in
  ap2-*) airplay2=1 ;;
  *) airplay2=0 ;;
esac

# What the receiver logs, once, when an AirPlay 2 stream opens.
AIRPLAY2_LOG_TEXT='AirPlay 2 stream'

# send FILE TARGET... [OPTION...]: streams FILE (and the file of --then-airplay1) with the driver;
# its lines in $work/send.log (the package's chatter in $work/package.log). Sets $streams to the
# number of PCM files (the .raw files among the arguments). Returns the driver's status.
send() {
  seconds=0
  streams=0
  for a in "$@"; do
    case $a in
      *.raw)
        seconds=$(( seconds + $(wc -c <"$a") / 176400 ))
        streams=$(( streams + 1 ))
        ;;
    esac
  done
  limit=$(( seconds + 30 * streams ))
  set -- --timeout "$limit" "$@"
  [ "$airplay2" = 0 ] || set -- --airplay2 "$@"
  NODE_PATH=$modules timeout $((limit + 10)) node "$here/airtunes2/send.js" "$@" \
    >>"$work/package.log" 2>"$work/send.log"
}

# wait_closes EVENTS COUNT SECONDS: waits until the event log EVENTS holds COUNT stream closes, or
# SECONDS pass.
wait_closes() {
  for _ in $(seq "$(( $3 * 10 ))"); do
    [ "$(grep -c '"event":"close"' "$1" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# stream_ok FILE TARGET... [OPTION...]: send, which must succeed, then the receiver's close of each
# stream.
stream_ok() {
  if ! send "$@"; then
    cat "$work/send.log"
    tail -n 40 "$work/receiver.log"
    fail "node-airtunes2 did not stream to the receiver"
  fi
  cat "$work/send.log"
  wait_closes "$work/events.json" "$streams" 10 ||
    echo "note: no close of every stream seen within 10 s of the TEARDOWN"
}

# check_pcm FILE WAV: the WAV holds FILE sample for sample.
check_pcm() {
  [ -n "$2" ] || { tail -n 40 "$work/receiver.log"; fail "the receiver wrote no WAV file"; }
  if ! "$PCM_CHECK" "$1" "$2"; then
    tail -n 40 "$work/receiver.log"
    fail "$2 does not hold the audio that was sent"
  fi
}

# check_airplay2_streams LOG COUNT: the receiver's LOG tells of COUNT AirPlay 2 streams.
check_airplay2_streams() {
  logged=$(grep -cF "$AIRPLAY2_LOG_TEXT" "$1")
  [ "$logged" -eq "$2" ] || {
    tail -n 40 "$1"
    fail "$(basename "$1") has $logged lines with \"$AIRPLAY2_LOG_TEXT\", where $2 AirPlay 2 streams were sent"
  }
}

# The due times against the sender's sync packets, as lib.sh's check_timing, but leaving out the
# first 3.5 s from the first playout line: this sender sends its first sync only with its first
# packet whose number is a multiple of 126 (up to 1 s of audio after RECORD), and until then the
# receiver, not knowing the sender's latency, logs due times some 2 s early; the frames sent
# before that first sync are timed by it, which timing_check does not count among the syncs
# from their sending to their playing.
# Only the syncs sent to the receiver's control port count: other tests on this host may stream
# over loopback at the same time, with timestamps near these.
check_airtunes2_timing() {
  [ "$capture_ok" = 1 ] || return 0
  control=$(sed -n 's/.*receiver ports:.* control_port=\([0-9]*\).*/\1/p' "$work/send.log" | head -n 1)
  [ -n "$control" ] || fail "the driver did not say the receiver's control port"
  awk -v port="$control" '$2 == port' "$work/syncs.txt" >"$work/syncs-ours.txt"
  # shellcheck disable=SC2086 # TIMING_BOUNDS is a list of words
  if ! "$TIMING_CHECK" "$work/events.json" --syncs "$work/syncs-ours.txt" --stream 0 --settle-ms 3500 $TIMING_BOUNDS; then
    grep '"playout"' "$work/events.json" | tail -n 5
    fail "the receiver's due times do not follow the sender's sync packets"
  fi
}

longest_wav() { ls -S "$work/$1"-*.wav 2>/dev/null | head -n 1; }

make_raw_tone() {
  make_tone
  sox "$work/tone.wav" -t raw -e signed -b 16 -L "$work/tone.raw" || fail "sox could not convert the tone"
}

# make_noise SECONDS [NAME]: $work/NAME.raw (default noise.raw), white noise on the left, pink on
# the right: a swap or a shift of the channels shows. Each one is new noise.
make_noise() {
  sox -n -r 44100 -b 16 -c 2 -e signed -L -t raw "$work/${2:-noise}.raw" synth "$1" whitenoise pinknoise vol 0.5 ||
    fail "sox could not make the noise"
}

case $case in
  tone)
    make_raw_tone
    start_receiver
    start_sync_capture
    stream_ok "$work/tone.raw" "127.0.0.1:$port"
    stop_receiver
    check_pcm "$work/tone.raw" "$(longest_wav out)"
    check_airtunes2_timing
    check_output
    ;;

  noise | ap2-noise | ap2-progress)
    make_noise 16
    start_receiver
    start_sync_capture
    if [ "$case" = ap2-progress ]; then
      stream_ok "$work/noise.raw" "127.0.0.1:$port" --progress 6
      # The first FLUSH starts the stream, the second follows the progress update.
      [ "$(grep -c ': FLUSH -> RTSP/1.0 200' "$work/send.log")" -ge 2 ] ||
        fail "the package sent no FLUSH after its progress update, or it was not answered with 200"
    else
      stream_ok "$work/noise.raw" "127.0.0.1:$port"
    fi
    [ "$(grep -c ': OPTIONS -> RTSP/1.0 200' "$work/send.log")" -ge 2 ] ||
      fail "the package sent no keep-alive OPTIONS while it streamed, or it was not answered with 200"
    stop_receiver
    check_airplay2_streams "$work/receiver.log" "$airplay2"
    check_pcm "$work/noise.raw" "$(longest_wav out)"
    check_airtunes2_timing
    echo "PASSED"
    ;;

  password)
    make_raw_tone
    RECEIVER_ARGS="${RECEIVER_ARGS:-} --password $PASSWORD"
    start_receiver
    # A wrong password first: an address that authenticated is let in from then on. After the
    # 401 to its Digest, the package sends an OPTIONS without the blank line that ends it and
    # waits for its answer until the receiver closes the idle connection, so it is given 5 s.
    sox -n -r 44100 -b 16 -c 2 -e signed -L -t raw "$work/short.raw" synth 1 sine 440 vol 0.5
    if send "$work/short.raw" "127.0.0.1:$port" --password "not-$PASSWORD" --timeout 5; then
      cat "$work/send.log"
      fail "the sender streamed with a wrong password"
    fi
    cat "$work/send.log"
    grep -q "Authentication failed" "$work/receiver.log" ||
      { tail -n 40 "$work/receiver.log"; fail "the receiver did not refuse the wrong password"; }
    ! grep -q '"event":"open"' "$work/events.json" 2>/dev/null || fail "a stream opened with a wrong password"
    echo "the wrong password was refused"
    start_sync_capture
    stream_ok "$work/tone.raw" "127.0.0.1:$port" --password "$PASSWORD"
    stop_receiver
    check_pcm "$work/tone.raw" "$(longest_wav out)"
    check_airtunes2_timing
    check_output
    ;;

  metadata | ap2-metadata)
    make_raw_tone
    start_receiver
    title='Prélude – “the first”'
    artist='Ensemble "Kitchen"'
    album='Pieces\7351'
    stream_ok "$work/tone.raw" "127.0.0.1:$port" --volume 75 --title "$title" --artist "$artist" --album "$album"
    stop_receiver
    grep -v '"event":"playout"' "$work/events.json"
    check_airplay2_streams "$work/receiver.log" "$airplay2"
    # The package asks for volume V as -30 * (100 - V) / 100 dB.
    grep -q '"event":"volume","volume_db":-7.500}' "$work/events.json" ||
      fail "the receiver did not log the volume of 75 % as -7.5 dB"
    grep -qF '"event":"metadata","title":"Prélude – “the first”","artist":"Ensemble \"Kitchen\"","album":"Pieces\\7351"}' \
      "$work/events.json" || fail "the receiver did not log the track info that was sent"
    grep -qF "$title" "$work/receiver.log" || fail "the receiver's status line does not show the title"
    # The soft volume scales the tone by -7.5 dB.
    TONE_LEVEL=-13.5206
    check_output
    ;;

  two-receivers | ap2-two-receivers)
    [ -x "${DUE_COMPARE:-}" ] || fail "DUE_COMPARE is not set to the due_compare program"
    make_noise 6
    start_receiver
    "$RECEIVER" --no-dnssd --port 0 --key "$work/key.pem" --output "wav:$work/second-%n.wav" \
      --metadata-json "$work/events2.json" --log-level 6 >"$work/receiver2.log" 2>&1 &
    second_pid=$!
    track "$second_pid"
    port2=
    for _ in $(seq 100); do
      port2=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/receiver2.log" | head -n 1)
      [ -n "$port2" ] && break
      sleep 0.1
    done
    [ -n "$port2" ] || { cat "$work/receiver2.log"; fail "the second raop-receiver did not start"; }
    stream_ok "$work/noise.raw" "127.0.0.1:$port" "127.0.0.1:$port2"
    wait_closes "$work/events2.json" 1 10
    stop_receiver
    kill -TERM "$second_pid"
    wait "$second_pid"
    rc=$?
    [ "$rc" -eq 0 ] || { tail -n 40 "$work/receiver2.log"; fail "the second raop-receiver exited with status $rc after SIGTERM"; }
    check_airplay2_streams "$work/receiver.log" "$airplay2"
    check_airplay2_streams "$work/receiver2.log" "$airplay2"
    check_pcm "$work/noise.raw" "$(longest_wav out)"
    check_pcm "$work/noise.raw" "$(longest_wav second)"
    "$DUE_COMPARE" "$work/events.json" "$work/events2.json" --max-us 1500 ||
      fail "the two receivers do not play the same frames at the same time"
    echo "PASSED"
    ;;

  ap2-then-ap1)
    make_noise 8
    make_noise 6 noise-ap1
    start_receiver
    stream_ok "$work/noise.raw" "127.0.0.1:$port" --then-airplay1 "$work/noise-ap1.raw"
    stop_receiver
    grep -v '"event":"playout"' "$work/events.json"
    opened=$(grep -c '"event":"open"' "$work/events.json")
    [ "$opened" -eq 2 ] || fail "the receiver opened $opened streams for the two sessions"
    check_airplay2_streams "$work/receiver.log" 1
    # The receiver numbers its streams in the order they open.
    check_pcm "$work/noise.raw" "$work/out-1.wav"
    check_pcm "$work/noise-ap1.raw" "$work/out-2.wav"
    echo "PASSED"
    ;;

  *) fail "unknown case $case" ;;
esac
