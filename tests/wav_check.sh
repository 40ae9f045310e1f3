# SPDX-License-Identifier: MIT
# Sourced by the shell tests that stream to a receiver writing a WAV file.
# check_wav WAV SENT: WAV is a 44-byte header whose lengths match the file, then audio that is the
# start of SENT (raop-send's --pcm-out) and holds at least one second of it (126 packets of 352
# frames of 4 bytes; the silence after the tone may be cut short). Prints the audio's byte count.
check_wav() {
  wav=$1 sent=$2
  size=$(stat -c %s "$wav")
  data=$((size - 44))
  le32() { od -An -tu4 -j "$1" -N 4 "$wav" | tr -d ' '; }
  [ "$(head -c 4 "$wav")" = RIFF ] || { echo "$wav: no RIFF header" >&2; return 1; }
  [ "$(le32 4)" -eq $((size - 8)) ] || { echo "$wav: RIFF length $(le32 4), file $size bytes" >&2; return 1; }
  [ "$(le32 40)" -eq "$data" ] || { echo "$wav: data length $(le32 40), file holds $data" >&2; return 1; }
  [ "$data" -ge $((126 * 352 * 4)) ] || { echo "$wav: only $data bytes of audio" >&2; return 1; }
  tail -c +45 "$wav" | cmp -n "$data" - "$sent" || { echo "$wav: the audio differs from $sent" >&2; return 1; }
  echo "$data"
}
