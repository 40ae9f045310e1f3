#!/bin/bash
# SPDX-License-Identifier: MIT
# The real-time figures over loopback, printed as name=value lines for bench/run:
#   multiroom_skew_p99_us   raop-send streams one tone to two raop-receivers, each packet and
#                           timing reply delayed at random by up to JITTER_MS on its way to each
#                           receiver independently; the p99 of |due time at one - due time at the
#                           other| over the frames both logged (their playout lines), after 5 s
#   multiroom_skew_max_us   the largest of those
#   realtime_cpu_ns_per_s   one receiver's CPU time (all its threads, /proc/PID/task/*/schedstat) per
#                           second of one stream at real-time pace, over the middle of the stream
#   realtime_packets_per_s  the stream's packets per second (44100 / 352)
#   bench/realtime.sh BUILD_DIR SECONDS [JITTER_MS]
set -euo pipefail

build=$1
seconds=$2
jitter=${3:-5}
receiver=$build/tools/raop-receiver/raop-receiver
sender=$build/tools/raop-send/raop-send
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null

# start NAME OUTPUT: a receiver on a free port; sets port_NAME and pid_NAME.
start() {
    "$receiver" --no-dnssd --port 0 --key "$work/key.pem" --output "$2" --metadata-json "$work/$1.json" \
        --quiet >"$work/$1.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/$1.log" | head -n 1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$work/$1.log" >&2; echo "bench/realtime.sh: raop-receiver did not start" >&2; exit 1; }
    printf -v "port_$1" %s "$port"
    printf -v "pid_$1" %s "$pid"
}
stop() { kill -TERM "$1"; while kill -0 "$1" 2>/dev/null; do sleep 0.1; done; }

# ---- two rooms ----
start a "wav:$work/a.wav"
start b "wav:$work/b.wav"
"$sender" --quiet --key "$work/key.pem" --tone "$seconds" --jitter "$jitter" --seed 11 \
    "127.0.0.1:$port_a" "127.0.0.1:$port_b" >"$work/send.log" 2>&1 || { cat "$work/send.log" >&2; exit 1; }
stop "$pid_a"
stop "$pid_b"
playout() { sed -n 's/.*"event":"playout","rtp":\([0-9]*\),"due_ns":\([0-9]*\).*/\1 \2/p' "$1"; }
playout "$work/a.json" >"$work/a.txt"
playout "$work/b.json" >"$work/b.txt"
awk 'NR == FNR { due[$1] = $2; next }
     ($1 in due) { if (first == "") first = $2; if ($2 - first >= 5e9) { d = $2 - due[$1]; print (d < 0 ? -d : d) / 1e3 } }' \
    "$work/a.txt" "$work/b.txt" | sort -g >"$work/skew.txt"
n=$(wc -l <"$work/skew.txt")
[ "$n" -gt 0 ] || { echo "bench/realtime.sh: the two receivers logged no common frames" >&2; exit 1; }
p99_line=$(awk -v n="$n" 'BEGIN { i = int(0.99 * n); if (i < 0.99 * n) i++; print (i < 1 ? 1 : i) }')
echo "multiroom_skew_p99_us=$(sed -n "${p99_line}p" "$work/skew.txt")"
echo "multiroom_skew_max_us=$(tail -n 1 "$work/skew.txt")"
echo "multiroom_frames_compared=$n"

# ---- one stream's CPU ----
start c pcm:-
cpu_ns() { local sum=0 t; for t in /proc/"$1"/task/*/schedstat; do sum=$((sum + $(cut -d' ' -f1 "$t"))); done; echo "$sum"; }
"$sender" --quiet --key "$work/key.pem" --tone "$seconds" --seed 12 "127.0.0.1:$port_c" >"$work/send_c.log" 2>&1 &
send_pid=$!
sleep 3
cpu0=$(cpu_ns "$pid_c")
t0=$(date +%s%N)
sleep $((seconds - 6))
cpu1=$(cpu_ns "$pid_c")
t1=$(date +%s%N)
wait "$send_pid" || { cat "$work/send_c.log" >&2; exit 1; }
stop "$pid_c"
awk -v c=$((cpu1 - cpu0)) -v t=$((t1 - t0)) 'BEGIN { printf "realtime_cpu_ns_per_s=%.0f\n", c / (t / 1e9) }'
echo "realtime_packets_per_s=$(awk 'BEGIN { printf "%.4f", 44100 / 352 }')"
