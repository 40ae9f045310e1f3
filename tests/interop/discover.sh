# SPDX-License-Identifier: MIT
# The way desktops find a speaker, for pulseaudio.sh and pipewire.sh in their mode "discover":
# raop-receiver announces itself through an avahi-daemon of its own, the sender's avahi-daemon
# learns of it over mDNS, and the sender's discover module makes a sink for it. The discover
# modules skip the services of their own machine, so sender and receiver each run in a network and
# mount namespace of their own, joined by a veth pair (10.77.0.1 the sender, 10.77.0.2 the
# receiver), each with a system bus and an avahi-daemon of its own.
#
# Sourced by the sender's script after lib.sh, with the sender's arguments: the script then runs
# again inside the sender's namespace. Run as
#   discover.sh receiver-side DIR COMMAND...
# it readies the receiver's namespace (avahi-daemon and its bus in DIR) and runs COMMAND there.

# private_run: a /run of this namespace's own, so that avahi-daemon keeps its pid file and socket
# apart from any other daemon's; the rest of the machine's /run (logind's seats and sessions among
# it, which the session manager reads) is bound back into it. The machine's /run is reached for
# that through a directory of its own, never inside the test's directory, which cleanup removes.
# Also brings the loopback interface up.
private_run() {
  host_run=$(mktemp -d /tmp/raop-host-run.XXXXXX) || return 1
  mount --make-rprivate / && mount --bind /run "$host_run" || { rmdir "$host_run"; return 1; }
  if mount -t tmpfs -o mode=0755 tmpfs /run; then
    for entry in "$host_run"/* "$host_run"/.[!.]*; do
      name=${entry##*/}
      # mount(8) itself may have made /run/mount for its records of the new /run.
      { [ -e "$entry" ] || [ -L "$entry" ]; } && [ "$name" != avahi-daemon ] && [ ! -e "/run/$name" ] || continue
      if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "/run/$name"
      elif [ -d "$entry" ]; then
        mkdir "/run/$name" && mount --bind "$entry" "/run/$name"
      else
        : >"/run/$name" && mount --bind "$entry" "/run/$name"
      fi
    done
    run_ready=1
  else
    run_ready=0
  fi
  umount -l "$host_run" && rmdir "$host_run"
  [ "$run_ready" = 1 ] && mkdir /run/avahi-daemon && ip link set lo up
}

# start_avahi DIR IFACE: a system bus and an avahi-daemon announcing on IFACE only, configured and
# logging in DIR; their PIDs are appended to DIR/pids. Sets DBUS_SYSTEM_BUS_ADDRESS. Fails (status
# 1) when either does not come up within 10 s.
start_avahi() {
  mkdir -p "$1"
  cat >"$1/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/> <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
  cat >"$1/avahi-daemon.conf" <<AVAHI
[server]
allow-interfaces=$2
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
enable-reflector=no
AVAHI
  dbus-daemon --config-file="$1/bus.conf" --nofork >"$1/bus.log" 2>&1 &
  echo $! >>"$1/pids"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/bus"
  for _ in $(seq 100); do [ -S "$1/bus" ] && break; sleep 0.1; done
  [ -S "$1/bus" ] || { echo "dbus-daemon did not start"; return 1; }
  avahi-daemon -f "$1/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >"$1/avahi.log" 2>&1 &
  echo $! >>"$1/pids"
  for _ in $(seq 100); do
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
      2>/dev/null | grep -q "int32 2" && return 0
    sleep 0.1
  done
  tail "$1/avahi.log"
  echo "avahi-daemon did not start"
  return 1
}

if [ "${1:-}" = receiver-side ]; then
  dir=$2
  shift 2
  private_run || exit 1
  start_avahi "$dir" vr || exit 1
  exec "$@"
fi

discover_dir=$(cd "$(dirname "$0")" && pwd)
need_commands unshare nsenter ip dbus-daemon dbus-send avahi-daemon
if [ "${RAOP_DISCOVER_NS:-}" != sender ]; then
  unshare --net --mount true 2>/dev/null || skip "network namespaces cannot be made here"
  RAOP_DISCOVER_NS=sender unshare --net --mount sh "$0" "$@"
  exit $?
fi

private_run || skip "a private /run and loopback cannot be set up in the namespace"
start_avahi "$work/avahi-sender" vs || fail "the sender's avahi-daemon did not start"
while read -r pid; do track "$pid"; done <"$work/avahi-sender/pids"

# start_receiver (lib.sh) then runs the receiver in a namespace of its own, announced.
RECEIVER_WRAPPER="unshare --net --mount sh $discover_dir/discover.sh receiver-side $work/avahi-receiver"
RECEIVER_DNSSD="--name Discover-Test"

# link_receiver: joins the receiver's namespace to this one and waits until the receiver is
# announced and the sender's avahi-daemon has it.
link_receiver() {
  while read -r pid; do track "$pid"; done <"$work/avahi-receiver/pids"
  ip link add vs type veth peer name vr netns "$receiver_pid" &&
    ip addr add 10.77.0.1/24 dev vs && ip link set vs up &&
    nsenter -t "$receiver_pid" -n sh -c 'ip addr add 10.77.0.2/24 dev vr && ip link set vr up' ||
    fail "the veth pair between the namespaces cannot be set up"
  wait_log "announced over DNS-SD as \"Discover-Test\" (_raop._tcp)" 1 10 ||
    { tail -n 20 "$work/receiver.log"; fail "the receiver was not announced"; }
  for _ in $(seq 100); do
    avahi-browse -rtp _raop._tcp 2>/dev/null | grep -q '^=.*Discover-Test.*10\.77\.0\.2' && return 0
    sleep 0.1
  done
  avahi-browse -rtp _raop._tcp
  tail "$work/avahi-sender/avahi.log" "$work/avahi-receiver/avahi.log"
  fail "the sender's avahi-daemon does not see the receiver"
}
