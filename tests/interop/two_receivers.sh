#!/bin/sh
# SPDX-License-Identifier: MIT
# Two receivers of one name (and one hardware address) on two hosts of a network: the one that
# comes second is announced as "NAME (2)", over mDNS between two avahi-daemons, and the first keeps
# its name. The hosts are network namespaces joined by a veth pair (see discover.sh). No fixed
# ports are bound.
. "$(dirname "$0")/lib.sh"
need_commands openssl avahi-browse
transport=discover
. "$(dirname "$0")/discover.sh"

RECEIVER_DNSSD="--name Discover-Test --hwaddr 02:00:00:00:00:09 --no-airplay"
start_receiver
link_receiver

# The second receiver, on the other host of the link.
"$RECEIVER" --name Discover-Test --hwaddr 02:00:00:00:00:09 --no-airplay --port 0 --key "$work/key.pem" \
  --output "wav:$work/second.wav" -q >"$work/second.log" 2>&1 &
track $!
renamed='announced over DNS-SD as "Discover-Test (2)" instead (_raop._tcp)'
for _ in $(seq 150); do grep -qF "$renamed" "$work/second.log" && break; sleep 0.1; done
grep -qF "$renamed" "$work/second.log" || { cat "$work/second.log"; fail "the second receiver was not renamed"; }

# Both are on the network: avahi-browse writes "@" as \064, " " as \032, "(" as \040, ")" as \041.
for _ in $(seq 100); do
  avahi-browse -rtp _raop._tcp 2>/dev/null | grep '^=' >"$work/browse.txt"
  grep -q '020000000009\\064Discover-Test;.*;10\.77\.0\.2;' "$work/browse.txt" &&
    grep -q '020000000009\\064Discover-Test\\032\\0402\\041;.*;10\.77\.0\.1;' "$work/browse.txt" && break
  sleep 0.1
done
grep -q '020000000009\\064Discover-Test\\032\\0402\\041;.*;10\.77\.0\.1;' "$work/browse.txt" &&
  grep -q '020000000009\\064Discover-Test;.*;10\.77\.0\.2;' "$work/browse.txt" ||
  { cat "$work/browse.txt"; fail "the network does not list both receivers"; }
[ "$(grep -c 'announced over DNS-SD' "$work/receiver.log")" = 1 ] && ! grep -q 'is taken' "$work/receiver.log" ||
  { cat "$work/receiver.log"; fail "the first receiver did not keep its name"; }
stop_receiver
echo "PASSED"
